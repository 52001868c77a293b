"""Speed of a futures back-test's lot arithmetic: fills, valuations and daily settlement.

Drives one futures holding through a run of trading days as the engine's futures
account does: on each bar a few opening and closing fills on both sides, the
values an account reads after each fill (margin, market value, daily profit),
and at the end of the day the settlement phases. Prints the time per fill and per
trading day.

`run` takes the holding class it drives: the project's FuturesHolding, or the
plain-Python model of its lots (`futures_lots_model.FuturesHolding`), which
`perf_compare.py` times on the same fills, comparing every value read and the
final lots; the goal is the project faster than the model.

    make build && PYTHONPATH=build/stage .venv/bin/python bench/futures_holding_lots.py [days] [bars]
"""
import math
import pathlib
import random
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "build" / "stage"), str(ROOT / "platform")]

from tvquant.const import POSITION_EFFECT, SIDE  # noqa: E402
from tvquant.environment import Environment  # noqa: E402
from tvquant.testing import install_environment  # noqa: E402
from quorvel.mod.stock.model import Instrument  # noqa: E402
from quorvel.mod.stock.position_model.futures_holding import FuturesHolding  # noqa: E402

CODE = "IF2401"
# What a run ends with, compared between the project and the model.
FINAL_FIELDS = ("_buy_old_holding_list", "_sell_old_holding_list", "_buy_today_holding_list",
                "_sell_today_holding_list", "_buy_avg_open_price", "_sell_avg_open_price", "_settle_price",
                "_max_profit_rate", "_position_days", "long_amount", "short_amount")


class Fill(object):
    def __init__(self, side, position_effect, last_price, last_quantity):
        self.side = side
        self.position_effect = position_effect
        self.last_price = last_price
        self.last_quantity = last_quantity
        self.transaction_cost = last_price * last_quantity * 0.000023


class DataProxy(object):
    """Answers instrument lookups without recording them, so the engine side costs little."""

    def __init__(self, instrument):
        self._instrument = instrument

    def instruments(self, code):
        return self._instrument


class SettlementSource(object):
    def __init__(self):
        self.price = math.nan

    def get_settle_price(self, instrument, date):
        return self.price

    def get_pre_settle_price(self, instrument, trade_date):
        return self.price


def run(holding_cls, days, bars, kind="futures"):
    """`days` trading days of `bars` bars each on one new `holding_cls` holding of a contract of type `kind` (index
    futures close today's lots first, commodity futures the old lot first). Returns the fills made, the
    seconds they took with their reads and the settlements, every value read (each fill's change of cash, then per
    side the margin, market value and daily profit) and the final lots and averages."""
    instrument = Instrument({"order_book_id": CODE, "type": kind, "contract_multiplier": 300})
    env = install_environment(instruments=[instrument])
    try:
        env.data_proxy = DataProxy(instrument)
        env.broker.margin_rates[CODE] = 0.12
        env.data_source = SettlementSource()
        holding = holding_cls(CODE)
        rng = random.Random(7)
        price = 3500.0
        fills = 0
        reads = []
        start = time.perf_counter()
        for _ in range(days):
            for _ in range(bars):
                price = round(price + rng.uniform(-2.0, 2.0), 1)
                env.price_board.last[CODE] = price
                for side, amount in ((SIDE.BUY, holding.long_amount), (SIDE.SELL, holding.short_amount)):
                    closing = SIDE.SELL if side == SIDE.BUY else SIDE.BUY
                    reads.append(holding.apply_trade(Fill(side, POSITION_EFFECT.OPEN, price, rng.randint(1, 3))))
                    if amount:
                        reads.append(holding.apply_trade(Fill(closing, POSITION_EFFECT.CLOSE, price,
                                                              rng.randint(1, amount))))
                        fills += 1
                    fills += 1
                    reads.append((holding.margin, holding.market_value, holding.daily_pnl))
            env.data_source.price = price
            holding.apply_settlement()
            holding.init_position_state()
            holding.end_settlement()
        elapsed = time.perf_counter() - start
        final = {name: getattr(holding, name) for name in FINAL_FIELDS}
        return fills, elapsed, reads, final
    finally:
        Environment.del_instance()


def main():
    days = int(sys.argv[1]) if len(sys.argv) > 1 else 250
    bars = int(sys.argv[2]) if len(sys.argv) > 2 else 240
    fills, elapsed = run(FuturesHolding, days, bars)[:2]
    print("{} days x {} bars: {} fills in {:.3f} s".format(days, bars, fills, elapsed))
    print("{:.1f} us per fill with its valuation, {:.2f} ms per trading day".format(
        elapsed / fills * 1e6, elapsed / days * 1e3))


if __name__ == "__main__":
    main()
