"""The futures and option account stand-ins: orders, saved book and restore through the model registry."""
import pytest

from tvquant.const import ORDER_STATUS, SIDE
from tvquant.model import BaseAccount, BasePosition, FutureAccount, OptionAccount, Positions


class Holding(BasePosition):
    def __init__(self, order_book_id):
        super().__init__(order_book_id)
        self.quantity = 0
        self.market_value = 0

    def get_state(self):
        return {"quantity": self.quantity, "market_value": self.market_value}

    def set_state(self, state):
        self.quantity = state["quantity"]
        self.market_value = state["market_value"]


@pytest.mark.parametrize("cls", [FutureAccount, OptionAccount])
def test_accounts_are_built_like_any_account_model(cls):
    account = cls(1000, Positions(Holding))
    assert isinstance(account, BaseAccount)
    assert (account.cash, account.frozen_cash, account.market_value, account.transaction_cost,
            account.total_value) == (1000, 0, 0, 0, 1000)


@pytest.mark.parametrize("cls", [FutureAccount, OptionAccount])
def test_state_round_trip_through_the_registry(env, cls):
    env.set_account_model("FUTURE", cls)
    env.set_position_model("FUTURE", Holding)
    account = cls(5000, Positions(Holding), backward_trade_set={3, 4})
    account._frozen_cash, account._transaction_cost = 100, 12.5
    holding = account.positions.get_or_create("IF2401")
    holding.quantity, holding.market_value = 2, 700.0
    state = account.get_state()
    assert state == {"positions": {"IF2401": {"quantity": 2, "market_value": 700.0}}, "frozen_cash": 100,
                     "total_cash": 5000, "backward_trade_set": [3, 4], "transaction_cost": 12.5}

    restored = env.get_account_model("FUTURE")(0, Positions(env.get_position_model("FUTURE")))
    restored.positions.get_or_create("STALE")
    assert restored.set_state(state) is None
    assert restored.get_state() == state
    assert list(restored.positions) == ["IF2401"] and restored.total_value == 5700.0


def test_orders_go_through_the_engine(make_env, make_instrument):
    env = make_env(instruments=[make_instrument("IF2401", type="futures")])
    account = FutureAccount(10000, Positions(Holding))
    bought = account.order("IF2401", 2, None)
    assert (bought.side, bought.quantity, bought.status) == (SIDE.BUY, 2, ORDER_STATUS.PENDING_NEW)
    account.positions.get_or_create("IF2401").quantity = 5
    sold = account.order("IF2401", 3, None, True)
    assert (sold.side, sold.quantity) == (SIDE.SELL, 2)
    assert account.order("IF2401", 5, None, target=True) is None
    assert env.broker.submitted == [bought, sold]


class TestOptionAccount:
    class Holding(BasePosition):
        """Returns a fixed cash change and realises a fixed profit on each close."""

        def __init__(self, order_book_id):
            super().__init__(order_book_id)
            self._buy_realized_pnl = self._sell_realized_pnl = 0.0

        def apply_trade(self, trade):
            if trade.closes:
                self._sell_realized_pnl += 30.0
                return 100.0
            return -100.0

    class Trade:
        def __init__(self, exec_id, closes, cost=2.0):
            self.exec_id, self.closes, self.transaction_cost, self.order_book_id = exec_id, closes, cost, "A"

    def test_cash_moves_by_the_holding_change_plus_realised_profit_less_costs(self):
        account = OptionAccount(1000, Positions(self.Holding))
        account.apply_trade(self.Trade(1, closes=False))
        assert account._total_cash == 898.0
        account.apply_trade(self.Trade(2, closes=True))
        account.apply_trade(self.Trade(2, closes=True))
        assert account._total_cash == 898.0 + 100.0 + 30.0 - 2.0
        assert account.transaction_cost == 4.0 and account._backward_trade_set == {1, 2}
