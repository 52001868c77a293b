"""A stock back-test end to end: the engine's run loop driving this system's accounts, holdings, orders,
trades, deciders and price check; the final book is checked against figures worked out by hand."""

import datetime

import pandas as pd
import pytest

DAYS = pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"])


def bars(closes):
    """Daily bars closing at ``closes``; price limits 10 % around the previous close."""
    previous = [closes[0]] + list(closes[:-1])
    return pd.DataFrame({"open": closes, "high": closes, "low": closes, "close": closes,
                         "volume": [1e6] * len(closes),
                         "high_limit": [round(p * 1.1, 2) for p in previous],
                         "low_limit": [round(p * 0.9, 2) for p in previous]}, index=DAYS)


class Strategy:
    """Day 1: 1000 A at market, and a limit buy of B above its limit-up (refused).
    Day 2: a limit buy of B below the close (left unfilled, cancelled at the end of the day).
    Day 3: sell 400 A and buy 2000 B at market."""

    def __init__(self):
        self.seen = []

    def init(self, context):
        context.day = 0

    def handle_bar(self, context, bar_dict):
        from quorvel.mod.stock.api.api_equity import order_shares
        from quorvel.mod.stock.order import LimitOrder
        context.day += 1
        account = context.portfolio.accounts["STOCK"]
        if context.day == 1:
            order_shares("600000.SH", 1000)
            self.seen.append(("refused", order_shares("000001.SZ", 500, style=LimitOrder(25.0))))
        elif context.day == 2:
            self.seen.append(("open", order_shares("000001.SZ", 1000, style=LimitOrder(18.5))))
            self.seen.append(("frozen", account.frozen_cash))
        elif context.day == 3:
            self.seen.append(("sellable", account.positions["600000.SH"].quantity))
            order_shares("600000.SH", -400)
            order_shares("000001.SZ", 2000)


@pytest.fixture
def result(make_instrument, recorded_logs):
    from tvquant.backtest import run_backtest
    from tvquant.data.frame_data_proxy import FrameDataProxy
    from tvquant.environment import make_config

    proxy = FrameDataProxy(
        bars={"600000.SH": bars([10.0, 10.5, 11.0, 12.0]), "000001.SZ": bars([20.0, 19.0, 18.0, 18.5]),
              "000300.SH": bars([3000.0, 3030.0, 2990.0, 3050.0])},
        instruments=[make_instrument("600000.SH"), make_instrument("000001.SZ"),
                     make_instrument("000300.SH", type="index")],
        dividends=[{"order_book_id": "600000.SH", "book_closure_date": "2024-01-05", "ex_date": "2024-01-05",
                    "amount": 0.5}])
    config = make_config(start_date="2024-01-02", end_date="2024-01-05", accounts={"STOCK": 1000000},
                         benchmark="000300.SH")
    strategy = Strategy()
    outcome = run_backtest(config, strategy, proxy)
    outcome.strategy = strategy
    return outcome


# Worked by hand (commission 0.025 % with a minimum of 5 per fill, tax 0.1 % on sales):
# day 1  buy 1000 A at 10.0: 10000.0 plus commission 5 (2.5 is below the minimum)
# day 3  sell 400 A at 11.0: 4400.0 less commission 5 (1.1 < 5) and tax 4.4
#        buy 2000 B at 18.0: 36000.0 plus commission 9.0
# day 4  dividend 0.5 on the 600 A held, booked and payable that day: 300.0
CASH_AFTER = [1000000 - 5 - 10000.0,
              1000000 - 5 - 10000.0,
              1000000 - 5 - 10000.0 - 9.4 + 4400.0 - 9.0 - 36000.0,
              1000000 - 5 - 10000.0 - 9.4 + 4400.0 - 9.0 - 36000.0 + 300.0]


def test_final_cash_and_positions(result):
    assert result.cash == pytest.approx(958676.6)
    assert result.positions == {"600000.SH": 600, "000001.SZ": 2000}
    assert result.total_value == pytest.approx(958676.6 + 600 * 12.0 + 2000 * 18.5)


def test_daily_book(result):
    daily = result.daily
    assert list(daily.index) == list(DAYS)
    assert list(daily["cash"]) == pytest.approx(CASH_AFTER)
    assert list(daily["market_value"]) == pytest.approx([10000.0, 10500.0, 600 * 11.0 + 2000 * 18.0,
                                                         600 * 12.0 + 2000 * 18.5])
    assert list(daily["total_value"]) == pytest.approx(list(daily["cash"] + daily["market_value"]))
    assert list(daily["unit_net_value"]) == pytest.approx(list(daily["total_value"] / 1000000))


def test_trades_carry_the_deciders_charges(result):
    rows = [(t.order_book_id, t.side.name, t.last_quantity, t.last_price, t.commission, t.tax)
            for t in result.trades]
    assert rows == [("600000.SH", "BUY", 1000, 10.0, 5, 0),
                    ("600000.SH", "SELL", 400, 11.0, 5, pytest.approx(4.4)),
                    ("000001.SZ", "BUY", 2000, 18.0, pytest.approx(9.0), 0)]


def test_price_check_and_end_of_day_cancellation(result):
    seen = dict(result.strategy.seen)
    assert seen["refused"] is None
    assert seen["frozen"] == 18500.0
    assert seen["sellable"] == 1000
    # the unfilled limit order released its frozen cash: nothing is left frozen on day 2's close
    assert result.daily["cash"].iloc[1] == pytest.approx(989995.0)


def test_benchmark_buys_whole_units_on_the_first_bar(result):
    # 1000000 // 3000 = 333 units, 1000.0 left in cash
    assert list(result.daily["benchmark_value"]) == pytest.approx(
        [1000.0 + 333 * close for close in (3000.0, 3030.0, 2990.0, 3050.0)])
