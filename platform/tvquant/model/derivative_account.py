"""Stand-in for the engine's futures and option account models: cash, holdings, orders and saved state."""

from tvquant.model.base_account import BaseAccount

__all__ = ["FutureAccount", "OptionAccount"]


class _DerivativeAccount(BaseAccount):
    """An account of the engine's own kinds, built like any account model: ``(total_cash, positions)``.

    It places orders and saves and restores its book; applying trades is left to
    the engine (the stand-in registers no listeners).
    """

    def order(self, order_book_id, quantity, style, target=False):
        """Order ``quantity`` of ``order_book_id``: positive buys to open, negative sells to close.

        With ``target`` true, ``quantity`` is the quantity to end up with and the
        holding's ``quantity`` is taken off first. Returns the order placed, or
        None when there is nothing to order or it was refused.
        """
        if target:
            quantity = quantity - self._positions[order_book_id].quantity
        from quorvel.mod.stock.api.api_equity import order_shares
        return order_shares(order_book_id, quantity, style)

    def get_state(self):
        """The book as plain values: holdings' states by code, cash, applied trade ids and costs."""
        return {
            "positions": {code: position.get_state() for code, position in self._positions.items()},
            "frozen_cash": self._frozen_cash,
            "total_cash": self._total_cash,
            "backward_trade_set": list(self._backward_trade_set),
            "transaction_cost": self._transaction_cost,
        }

    def set_state(self, state):
        """Restore what ``get_state`` saved; holdings are rebuilt through the positions container."""
        self._frozen_cash = state["frozen_cash"]
        self._total_cash = state["total_cash"]
        self._backward_trade_set = set(state["backward_trade_set"])
        self._transaction_cost = state["transaction_cost"]
        self._positions.clear()
        for code, position_state in state["positions"].items():
            self._positions.get_or_create(code).set_state(position_state)


class FutureAccount(_DerivativeAccount):
    """The futures account (account type "FUTURE")."""


class OptionAccount(_DerivativeAccount):
    """The option account (account type "OPTION").

    ``apply_trade`` applies each fill once (by ``exec_id``) to the contract's holding and moves
    cash by what the holding returns (minus the premium an opening fill ties up, or the margin
    a close frees at the lots' prices), plus the profit the close realised, less the fill's
    transaction cost. The holding returns no realised profit, so the account takes it from
    the holding's realised fields.
    """

    def apply_trade(self, trade):
        if trade.exec_id in self._backward_trade_set:
            return
        position = self._positions.get_or_create(trade.order_book_id)
        realized_before = position._buy_realized_pnl + position._sell_realized_pnl
        cash_change = position.apply_trade(trade)
        realized = position._buy_realized_pnl + position._sell_realized_pnl - realized_before
        self._total_cash += cash_change + realized - trade.transaction_cost
        self._transaction_cost += trade.transaction_cost
        self._backward_trade_set.add(trade.exec_id)
