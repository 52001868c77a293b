"""The measure factory: PerfGaugeSTOCK, the measure object that prices its benchmark from the local stock data,
and get_perf_gauge, which hands out a new one for a run's market."""

import pandas as pd
import pytest


@pytest.fixture
def factory(sample_data):
    from quorvel.mod.talvo.modules.zqcelery_utils import portfolio_helpers
    return portfolio_helpers


@pytest.mark.parametrize("args, kwargs", [((), {}), (("STOCK",), {}), ((None,), {}), (("FUTURES",), {}),
                                          ((), {"market": "STKFUS"})])
def test_every_market_gets_a_new_stock_gauge(factory, args, kwargs):
    from quorvel.mod.stock.study_api import get_price_stock
    from quorvel.mod.talvo.modules.zqcelery_utils.PerfGauge import PerfGauge
    from quorvel.mod.talvo.modules.zqcelery_utils.PerfGaugeTV import PerfGaugeSTOCK
    first, second = factory.get_perf_gauge(*args, **kwargs), factory.get_perf_gauge(*args, **kwargs)
    assert type(first) is PerfGaugeSTOCK and isinstance(first, PerfGauge) and first is not second
    assert first.fq == "pre" and first.hq_api is get_price_stock
    assert first.default_index == "000300.SH"


def test_market_table(factory):
    from quorvel.mod.talvo.modules.zqcelery_utils.PerfGaugeTV import PerfGaugeSTOCK
    assert list(factory.Market_Perf_Gauge.items()) == [(None, PerfGaugeSTOCK), ("STOCK", PerfGaugeSTOCK),
                                                        ("FUTURES", PerfGaugeSTOCK), ("STKFUS", PerfGaugeSTOCK)]


@pytest.mark.parametrize("call, error", [
    (lambda f: f.get_perf_gauge("FUND"), KeyError),
    (lambda f: f.get_perf_gauge("STOCK", "extra"), TypeError),
    (lambda f: f.get_perf_gauge(markets="STOCK"), TypeError),
])
def test_refused_calls(factory, call, error):
    with pytest.raises(error):
        call(factory)


def test_index_price_is_the_close_column_of_the_stock_data(factory, sample_data):
    gauge = factory.get_perf_gauge()
    closes = gauge.get_index_price("000300.SH", start_date="20240301", end_date="20240308")
    assert isinstance(closes, pd.Series) and len(closes) == 6 and closes.index.is_monotonic_increasing
    instrument = sample_data.instrument_dict["000300.SH"]
    assert closes.iloc[-1] == pytest.approx(sample_data.get_close_price(instrument, pd.Timestamp("2024-03-08")))


def test_index_price_passes_the_current_adjustment_and_an_empty_window_gives_an_empty_series(factory):
    gauge = factory.get_perf_gauge()
    calls = []

    def prices(codes, **kwargs):
        calls.append((codes, kwargs))
        return {codes[0]: pd.DataFrame({"close": []})}

    gauge.hq_api = prices
    gauge.fq = None
    empty = gauge.get_index_price("000300.SH", "20240301", "20240308")
    assert isinstance(empty, pd.Series) and empty.empty and empty.name is None
    assert calls == [(["000300.SH"], {"start_date": "20240301", "end_date": "20240308", "fields": ["close"],
                                      "fq": None})]


def test_missing_symbol_in_the_answer_is_a_key_error(factory):
    gauge = factory.get_perf_gauge()
    gauge.hq_api = lambda codes, **kwargs: {}
    with pytest.raises(KeyError):
        gauge.get_index_price("000300.SH", "20240301", "20240308")


def test_trading_days_are_the_stock_calendar_a_copy_each_time(factory, sample_data):
    gauge = factory.get_perf_gauge()
    days = gauge.get_all_trade_days()
    assert days == [d.strftime("%Y%m%d") for d in sample_data.get_trading_calendar()]
    days.append("x")
    assert gauge.get_all_trade_days()[-1] != "x"
