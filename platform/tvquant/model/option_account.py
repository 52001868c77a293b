"""Stand-in for the engine's options account: cash moved by the fills its option holdings apply."""

from tvquant.model.base_account import BaseAccount

__all__ = ["OptionAccount"]


class OptionAccount(BaseAccount):
    """The account of option contracts, one holding per contract in its positions container.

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
