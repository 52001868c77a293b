"""Fixtures of the performance-measure tests: a measure object over a fixed calendar of consecutive weekdays, a
recording logger, and a price function serving closes from frames."""
import pytest

from support.perf_gauge import DAYS, Prices, RecordingLog


@pytest.fixture
def gauge_class():
    from quorvel.mod.talvo.modules.zqcelery_utils.PerfGauge import PerfGauge

    class CalendarGauge(PerfGauge):
        calendar = DAYS

        def get_all_trade_days(self):
            return list(self.calendar)

    return CalendarGauge


@pytest.fixture
def make_gauge(gauge_class):
    """``make_gauge(ratios=None, closes=None, cls=None)``: a measure object with a recording logger; `ratios`
    ({date: ratio}) become the current benchmark's day ratios, `closes` ([(date, close), ...]) its closes."""
    def make(ratios=None, closes=None, cls=None):
        gauge = (cls or gauge_class)()
        gauge.logger = RecordingLog()
        if ratios is not None:
            gauge.market_ratio_dict = dict(ratios)
            gauge.market_ratio_list = list(ratios.items())
        if closes is not None:
            gauge.market_price_list = list(closes)
            gauge.market_price_dict = dict(closes)
        return gauge
    return make


@pytest.fixture
def loaded_gauge(make_gauge):
    """``loaded_gauge({code: closes}, start=..., end=..., codes=...)``: a measure object loaded through a price
    function serving `closes` ([(date, close), ...] per code)."""
    def make(closes, codes=None, start=None, end=None, cls=None):
        gauge = make_gauge(cls=cls)
        gauge.hq_api = Prices(closes)
        codes = codes if codes is not None else list(closes)
        first = min(day for rows in closes.values() for day, _ in rows)
        last = max(day for rows in closes.values() for day, _ in rows)
        assert gauge.load(start or first, end or last, codes) == (True, "load ok")
        return gauge
    return make
