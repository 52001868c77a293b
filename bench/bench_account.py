"""Speed of the stock account side, per operation, as a back-test drives it.

One stock account holding HOLDINGS instruments; per operation it times:
  fill cycle     order created, cash frozen, trade created, commission and tax decided, order filled,
                 trade applied to holding and cash
  freeze         an order's cash frozen when it becomes pending
  apply          a trade applied to holding and cash
  freeze+cancel  an order frozen, cancelled and its cash released
  price refresh  the last prices of every holding refreshed on a bar
  settlement     the day's settlement of every holding (with the portfolio's total value)
  market value   the account's market value over every holding
  total value    the portfolio's total value

Run after `make build`:  PYTHONPATH=build/stage .venv/bin/python bench/bench_account.py [--holdings 1000]
"""
import argparse
import datetime
import time

from quorvel.mod.stock.account_model.equity_account import EquityAccount
from quorvel.mod.stock.decider.commission import StockCommission
from quorvel.mod.stock.decider.tax import StockTax
from quorvel.mod.stock.model import Instrument
from quorvel.mod.stock.order import Order
from quorvel.mod.stock.portfolio import Portfolio
from quorvel.mod.stock.position_model.equity_holding import EquityHolding
from quorvel.mod.stock.trade import Trade
from tvquant.const import POSITION_EFFECT, SIDE
from tvquant.environment import Environment
from tvquant.events import EVENT, Event
from tvquant.model.positions import Positions
from tvquant.testing import install_environment

NAN = float("nan")


class Instruments(object):
    """Instrument records by code."""

    def __init__(self, instruments):
        self._by_code = {instrument.order_book_id: instrument for instrument in instruments}

    def instruments(self, code):
        return self._by_code.get(code)


class Board(object):
    """Last and close prices by code."""

    def __init__(self, prices):
        self.prices = prices

    def get_last_price(self, code):
        return self.prices.get(code, NAN)

    get_close_price = get_last_price


class Broker(object):
    def __init__(self):
        self.all_assers = []


def per_call(action, repeat):
    """Best of five runs of `repeat` calls, in microseconds per call."""
    best = float("inf")
    for _ in range(5):
        started = time.perf_counter()
        for _ in range(repeat):
            action()
        best = min(best, time.perf_counter() - started)
    return best / repeat * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--holdings", type=int, default=1000)
    parser.add_argument("--fills", type=int, default=2000)
    args = parser.parse_args()

    codes = ["%06d.XSHE" % i for i in range(args.holdings)]
    instruments = [Instrument({"order_book_id": code, "symbol": code, "type": "stock"}) for code in codes]
    env = install_environment(instruments=instruments, start_date="2024-01-02", end_date="2024-03-29")
    env.data_proxy = Instruments(instruments)
    env.price_board = Board({code: 10.0 + 0.01 * i for i, code in enumerate(codes)})
    env.broker = Broker()
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 1, 2, 15, 0)
    try:
        account = EquityAccount(10 ** 12, Positions(EquityHolding), register_event=False)
        env.portfolio = portfolio = Portfolio(datetime.date(2024, 1, 2), 1.0, 10 ** 9, {"STOCK": account},
                                              register_event=False)
        commission, tax = StockCommission(1), StockTax()
        pending = Event(EVENT.ORDER_PENDING_NEW, account=account, order=None)
        cancelled = Event(EVENT.ORDER_CANCELLATION_PASS, account=account, order=None)
        filled = Event(EVENT.TRADE, account=account, trade=None, order=None)
        for code in codes:  # every instrument held
            account._apply_trade(Trade.__from_create__(0, 10.0, 1000, SIDE.BUY, POSITION_EFFECT.OPEN, code))
        turn = iter(range(10 ** 9))

        def fill_cycle():
            code = codes[next(turn) % len(codes)]
            order = Order.__from_create__(code, 100, SIDE.BUY, None, POSITION_EFFECT.OPEN)
            order.set_frozen_price(10.0)
            pending.order = order
            account._on_order_pending_new(pending)
            order.active()
            trade = Trade.__from_create__(order.order_id, 10.0, 100, SIDE.BUY, POSITION_EFFECT.OPEN, code,
                                          frozen_price=order.frozen_price)
            trade._commission = commission.get_commission(trade)
            trade._tax = tax.get_tax(trade)
            order.fill(trade)
            filled.trade, filled.order = trade, order
            account._on_trade(filled)

        order = Order.__from_create__(codes[0], 100, SIDE.SELL, None, POSITION_EFFECT.CLOSE)
        order.set_frozen_price(10.0)

        def freeze():
            pending.order = order
            account._on_order_pending_new(pending)

        def freeze_and_cancel():
            fresh = Order.__from_create__(codes[0], 100, SIDE.BUY, None, POSITION_EFFECT.OPEN)
            fresh.set_frozen_price(10.0)
            pending.order = cancelled.order = fresh
            account._on_order_pending_new(pending)
            fresh.mark_cancelled("bench", user_warn=False)
            account._on_order_unsolicited_update(cancelled)

        def apply():
            code = codes[next(turn) % len(codes)]
            filled.trade = Trade.__from_create__(1, 10.0, 100, SIDE.BUY, POSITION_EFFECT.OPEN, code, frozen_price=10.0)
            account._on_trade(filled)

        bar, settlement = Event(EVENT.BAR), Event(EVENT.SETTLEMENT)
        sweeps = max(1, 20000 // args.holdings)
        rows = [
            ("fill cycle", per_call(fill_cycle, args.fills), "per fill"),
            ("freeze", per_call(freeze, args.fills), "per order"),
            ("apply", per_call(apply, args.fills), "per trade (trade made too)"),
            ("freeze+cancel", per_call(freeze_and_cancel, args.fills), "per order (order made too)"),
            ("price refresh", per_call(lambda: account._update_last_price(bar), sweeps), "all holdings"),
            ("settlement", per_call(lambda: account._on_settlement(settlement), sweeps), "all holdings"),
            ("market value", per_call(lambda: account.market_value, sweeps), "all holdings"),
            ("total value", per_call(lambda: portfolio.total_value, sweeps), "all holdings"),
        ]
        print("stock account side, {} holdings".format(args.holdings))
        for name, micros, unit in rows:
            print("{:15s} {:10.2f} us  {}".format(name, micros, unit))
    finally:
        Environment.del_instance()


if __name__ == "__main__":
    main()
