"""The holding driven by the system's own order and trade records."""
import pytest

from tvquant.const import POSITION_EFFECT, SIDE

STOCK = "000001.XSHE"


@pytest.fixture
def records(stock_env):
    from quorvel.mod.stock.order import MarketOrder, Order
    from quorvel.mod.stock.trade import Trade

    class Records(object):
        @staticmethod
        def order(side, quantity):
            effect = POSITION_EFFECT.OPEN if side == SIDE.BUY else POSITION_EFFECT.CLOSE
            return Order.__from_create__(STOCK, quantity, side, MarketOrder(), effect)

        @staticmethod
        def fill(order, price, quantity, commission=0.0, tax=0.0):
            trade = Trade.__from_create__(order.order_id, price, quantity, order.side, order.offset_flag, STOCK,
                                          commission=commission, tax=tax)
            order.fill(trade)
            return trade

    return Records


def test_a_buy_fill_costs_commission_and_tax(holding, records):
    buy = records.order(SIDE.BUY, 100)
    holding.on_order_pending_new_(buy)
    holding.apply_trade(records.fill(buy, 10.0, 100, commission=5.0))
    assert (holding.quantity, holding.avg_price, holding._non_closable, holding._frozen) == (100, 10.05, 100, 0)
    assert holding.transaction_cost == 5.0


def test_a_sell_order_reserves_until_filled_and_cancelled(holding, records):
    holding._quantity, holding._avg_price = 300, 10.0
    sell = records.order(SIDE.SELL, 100)
    holding.on_order_pending_new_(sell)
    assert holding._frozen == 100 and holding.sellable == 200

    holding.apply_trade(records.fill(sell, 11.0, 60, commission=5.0, tax=0.66))
    assert holding._frozen == 40 and holding.quantity == 240
    assert holding.avg_price == 10.0 + (0.66 + 5.0) / 240
    assert sell.unfilled_quantity == 40

    sell.mark_cancelled("cancelled by the strategy", user_warn=False)
    holding.on_order_cancel_(sell)
    assert holding._frozen == 0 and holding.sellable == 240


def test_a_rejected_sell_releases_its_reservation(holding, records):
    holding._quantity = 100
    sell = records.order(SIDE.SELL, 100)
    holding.on_order_pending_new_(sell)
    sell.mark_rejected("no")
    holding.on_order_creation_reject_(sell)
    assert holding._frozen == 0


def test_a_book_of_real_fills_round_trips_through_the_portfolio_bytes(stock_env, records):
    from tvquant.model.positions import Positions
    from quorvel.mod.stock.portfolio import Portfolio
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding

    class Account(object):
        def __init__(self):
            self.positions = Positions(EquityHolding)

        def get_state(self):
            return {"positions": {code: p.get_state() for code, p in self.positions.items()}}

        def set_state(self, state):
            self.positions.clear()
            for code, held in state["positions"].items():
                self.positions.get_or_create(code).set_state(held)

    source = Account()
    holding = source.positions.get_or_create(STOCK)
    holding.apply_trade(records.fill(records.order(SIDE.BUY, 200), 10.0, 200, commission=5.0))
    holding.apply_settlement()
    holding.on_order_pending_new_(records.order(SIDE.SELL, 50))
    holding._last_price = 10.4
    saved = Portfolio(stock_env.config.base.start_date.date(), 1.0, 1000, {"STOCK": source}, False).get_state()

    target = Account()
    Portfolio(None, 0, 1, {"STOCK": target}, False).set_state(saved)
    restored = target.positions[STOCK]
    assert restored is not holding and restored.get_state() == holding.get_state()
    assert (restored.sellable, restored._position_days) == (150, stock_env.calendar_dt)
