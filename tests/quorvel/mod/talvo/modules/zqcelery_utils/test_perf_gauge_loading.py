"""PerfGauge's benchmark loading (closes of trading days, day ratios, several codes, failures), the trading-day
count per span, excess returns paired by date, and the per-load adjustment mode."""
import datetime
import math

import pandas as pd
import pytest

from support.perf_gauge import DAYS, Prices, curve_of

SATURDAY = "20240106"


def test_the_default_code(make_gauge):
    for code in (None, "", []):
        gauge = make_gauge()
        gauge.hq_api = Prices({"000300.SH": [(DAYS[0], 1.0), (DAYS[1], 2.0)]})
        assert gauge.load(DAYS[0], DAYS[1], code) == (True, "load ok")
        assert gauge.index_code_list == ["000300.SH"] and gauge.date_list == DAYS[:2]


def test_the_price_function_is_asked_for_closes(make_gauge):
    gauge = make_gauge()
    gauge.hq_api = Prices({"A": [(DAYS[0], 1.0)]})
    gauge.load(DAYS[0], DAYS[3], "A")
    assert gauge.hq_api.calls == [("A", {"start_date": DAYS[0], "end_date": DAYS[3], "fields": ["close"],
                                         "fq": "post"})]
    empty = gauge.get_index_price("none", DAYS[0], DAYS[1])
    assert isinstance(empty, pd.Series) and empty.empty


def test_trading_days_and_ratios(loaded_gauge):
    closes = [(DAYS[3], 100.0), (SATURDAY, 50.0), (DAYS[4], 101.0), (DAYS[5], 99.99)]
    gauge = loaded_gauge({"A": closes}, start=DAYS[3], end=DAYS[5])
    assert gauge.date_list == DAYS[3:6]
    assert gauge.market_price_list == [(DAYS[3], 100.0), (DAYS[4], 101.0), (DAYS[5], 99.99)]
    assert gauge.market_price_dict == dict(gauge.market_price_list)
    assert gauge.market_ratio_list == [(DAYS[4], pytest.approx(0.01)), (DAYS[5], pytest.approx(-0.01))]
    assert DAYS[3] not in gauge.market_ratio_dict and gauge.market_ratio_dict[DAYS[5]] == (99.99 - 101.0) / 101.0
    for per_code, current in [("date_list_dict", "date_list"), ("market_price_dict_dict", "market_price_dict"),
                              ("market_ratio_list_dict", "market_ratio_list")]:
        assert getattr(gauge, per_code)["A"] is getattr(gauge, current)
    assert gauge.getBenchMarkPriceList() is gauge.market_price_list


def test_two_codes_are_loaded_in_order(loaded_gauge):
    codes = ["A", "B"]
    gauge = loaded_gauge({"A": [(DAYS[0], 1.0), (DAYS[1], 2.0)], "B": [(DAYS[0], 4.0), (DAYS[1], 3.0)]}, codes=codes)
    assert gauge.index_code_list is codes
    assert [code for code, _ in gauge.hq_api.calls] == codes
    assert gauge.market_ratio_list == [(DAYS[1], -0.25)]
    assert gauge.checkAndPreIndexOk("A") and gauge.market_ratio_list == [(DAYS[1], 1.0)]
    assert gauge.checkAndPreIndexOk("C") is False and gauge.market_ratio_list == [(DAYS[1], 1.0)]


@pytest.mark.parametrize("closes", [[], [("error_msg", 1.0)]])
def test_a_code_without_closes_ends_the_load(make_gauge, monkeypatch, closes):
    gauge = make_gauge()
    prices = Prices({"A": [(DAYS[0], 1.0)]})

    def serve(code, **keywords):
        if code == "B":
            return pd.DataFrame({"close": [c for _, c in closes]}, index=[d for d, _ in closes])
        return prices(code, **keywords)

    gauge.hq_api = serve
    assert gauge.load(DAYS[0], DAYS[1], ["A", "B", "C"]) == (False, "getTargetIndexDateData wrong code:B")
    assert gauge.logger.warnings == [] and list(gauge.date_list_dict) == ["A"]
    assert gauge.index_code_list == ["A", "B", "C"]
    gauge.batchMeasure(curve_of([1.0, 2.0]), ["yield"])
    assert gauge.logger.warnings == ["prepare index not ok,code:B", "prepare index not ok,code:C"]


def test_a_failing_price_function_is_reported_and_logged(make_gauge):
    gauge = make_gauge()

    def broken(code, **keywords):
        raise RuntimeError("no prices today")

    gauge.hq_api = broken
    flag, report = gauge.load(DAYS[0], DAYS[1], "A")
    assert flag is False and "RuntimeError: no prices today" in report and gauge.logger.warnings == [report]
    flag, report = gauge.load("2024-01-02", "not a date", "A")
    assert flag is False and "ValueError" in report


# ---- closes without a date -------------------------------------------------------------------------------------

def table(rows, dateless, index_kind):
    """A close table of `rows` ([(YYYYMMDD or None, close), ...]), the date of a None row written as `dateless`."""
    labels = [dateless if day is None else pd.Timestamp(day) for day, _ in rows]
    index = pd.DatetimeIndex(labels) if index_kind == "dates" else pd.Index(labels, dtype=object)
    return pd.DataFrame({"close": [close for _, close in rows]}, index=index)


def serving(tables):
    return lambda code, **keywords: tables[code]


DATED = [(DAYS[0], 100.0), (DAYS[1], 101.0), (DAYS[2], 99.0), (DAYS[3], 102.0)]


@pytest.mark.parametrize("index_kind, dateless", [
    ("dates", pd.NaT),
    ("objects", pd.NaT),
    ("objects", None),
    ("objects", float("nan")),
], ids=["NaT in dates", "NaT in objects", "None", "NaN"])
@pytest.mark.parametrize("rows, dropped", [
    ([(None, 5.0)] + DATED, 1),                                   # in date order otherwise
    ([DATED[2], (None, 5.0), DATED[0], DATED[3], DATED[1]], 1),   # out of order: the closes are sorted
    ([DATED[3], (None, 5.0), DATED[1], DATED[0], (None, 6.0), DATED[2]], 2),
], ids=["ordered", "shuffled", "two dateless"])
def test_a_close_without_a_date_is_dropped_and_said(make_gauge, index_kind, dateless, rows, dropped):
    gauge = make_gauge()
    gauge.hq_api = serving({"A": table(rows, dateless, index_kind)})
    assert gauge.load(DAYS[0], DAYS[3], "A") == (True, "load ok")
    assert gauge.logger.warnings == ["dropped {} close(s) without a date, code:A".format(dropped)]

    plain = make_gauge()
    plain.hq_api = serving({"A": table(DATED, None, index_kind)})
    assert plain.load(DAYS[0], DAYS[3], "A") == (True, "load ok") and plain.logger.warnings == []
    assert gauge.date_list == plain.date_list == DAYS[:4]
    assert gauge.market_price_list == plain.market_price_list == DATED
    assert gauge.market_ratio_list == plain.market_ratio_list
    curve = curve_of([1.0, 1.1, 1.05, 1.2])
    assert gauge.batchMeasure(curve, ["beta", "alpha"]) == plain.batchMeasure(curve, ["beta", "alpha"])


def test_only_the_code_with_a_dateless_close_is_named(make_gauge):
    gauge = make_gauge()
    gauge.hq_api = serving({"A": table(DATED, None, "dates"), "B": table(DATED + [(None, 1.0)], pd.NaT, "dates"),
                            "C": table(DATED[::-1], None, "dates")})
    assert gauge.load(DAYS[0], DAYS[3], ["A", "B", "C"]) == (True, "load ok")
    assert gauge.logger.warnings == ["dropped 1 close(s) without a date, code:B"]
    assert [gauge.date_list_dict[code] for code in "ABC"] == [DAYS[:4]] * 3


def test_a_table_of_dateless_closes_only_loads_no_day(make_gauge):
    gauge = make_gauge()
    gauge.hq_api = serving({"A": table([(None, 1.0), (None, 2.0)], pd.NaT, "dates")})
    assert gauge.load(DAYS[0], DAYS[3], "A") == (True, "load ok")
    assert gauge.logger.warnings == ["dropped 2 close(s) without a date, code:A"]
    assert gauge.date_list == [] and gauge.market_ratio_list == []


def test_a_failing_rate_is_a_warning(loaded_gauge, gauge_class):
    class NoRate(gauge_class):
        def getRiskFreeRate(self, start_date, end_date):
            return False, None

    gauge = loaded_gauge({"A": [(DAYS[0], 1.0)]}, cls=NoRate)
    assert gauge.logger.warnings == ["getRiskFreeRate error"] and gauge.risk_free_rate == 0.0325


def test_a_rate_given_by_a_subclass_is_taken(loaded_gauge, gauge_class):
    class Rate(gauge_class):
        def getRiskFreeRate(self, start_date, end_date):
            return True, 0.01

    assert loaded_gauge({"A": [(DAYS[0], 1.0)]}, cls=Rate).risk_free_rate == 0.01


def test_the_calendar_of_the_module_is_asked(make_gauge, monkeypatch):
    from quorvel.mod.talvo.modules.zqcelery_utils import PerfGauge as module

    monkeypatch.setattr(module, "getAllTradeDays", lambda: [DAYS[1]])
    gauge = module.PerfGauge()
    gauge.hq_api = Prices({"A": [(DAYS[0], 1.0), (DAYS[1], 2.0)]})
    assert gauge.load(DAYS[0], DAYS[1], "A") == (True, "load ok") and gauge.date_list == [DAYS[1]]


def test_raw_load_registers_codes_on_shared_containers(loaded_gauge):
    gauge = loaded_gauge({"A": [(DAYS[0], 1.0), (DAYS[1], 2.0)]})
    last = gauge.date_list
    assert gauge.raw_load(["X", "Y"]) == (True, "load ok")
    assert gauge.date_list_dict["X"] is gauge.date_list_dict["Y"] is last
    assert gauge.calculate_no_index is True


# ---- the sample store through the research API --------------------------------------------------------------

def test_loading_the_sample_index_through_the_research_api(session_feed, gauge_class):
    import sample_store
    from quorvel.mod.talvo.research import study_api

    class SampleCalendar(gauge_class):
        calendar = [str(day) for day in sample_store.calendar()]

    gauge = SampleCalendar()
    assert gauge.load("20230301", "20230331", "000300.SH") == (True, "load ok")
    frame = study_api.get_price("000300.SH", start_date="20230301", end_date="20230331", fields=["close"], fq="post")
    assert gauge.date_list == [d.strftime("%Y%m%d") for d in frame.index] == \
        [day for day in SampleCalendar.calendar if "20230301" <= day <= "20230331"]
    assert [close for _, close in gauge.market_price_list] == frame["close"].tolist()
    first, second = frame["close"].iloc[0], frame["close"].iloc[1]
    assert gauge.market_ratio_list[0] == (gauge.date_list[1], (second - first) * 1.0 / first)
    # Unadjusted closes, as a load ending today asks them.
    unadjusted = study_api.get_price("000300.SH", start_date="20230301", end_date="20230331", fields=["close"],
                                     fq=None)
    assert list(unadjusted.columns) == ["close"] and len(unadjusted) == len(gauge.date_list)


# ---- the trading-day count --------------------------------------------------------------------------------

@pytest.mark.parametrize("start, end, expected", [
    (DAYS[0], DAYS[1], (True, 1)),
    (DAYS[0], DAYS[0], (False, "no trading days")),
    (DAYS[5], DAYS[1], (False, "no trading days")),
    (SATURDAY, DAYS[6], (True, 3)),  # the Saturday, Monday and Tuesday
    (DAYS[0], "20240107", (True, 4)),  # the end, a Sunday, does not count
    ("20231230", "20231231", (True, 1)),
    ("20231230", "20231230", (False, "no trading days")),
    ("20260101", "20250101", (False, "no trading days")),
])
def test_calendar_day_counts(make_gauge, gauge_class, start, end, expected):
    assert make_gauge().countCalendarDays(start, end) == expected

    class NumberCalendar(gauge_class):  # dates of another kind take the host's sort and search
        calendar = [int(day) for day in DAYS]

    assert make_gauge(cls=NumberCalendar).countCalendarDays(int(start), int(end)) == expected


def test_the_count_is_kept_per_span(make_gauge, gauge_class):
    asked = []

    class Counting(gauge_class):
        def get_all_trade_days(self):
            asked.append(1)
            return list(DAYS)

    gauge = make_gauge(cls=Counting)
    assert gauge.countCalendarDays(DAYS[0], DAYS[5]) == (True, 5)
    assert gauge.countCalendarDays(DAYS[0], DAYS[10]) == (True, 10) and gauge.calendarDays == 10
    assert gauge.countCalendarDays(DAYS[0], DAYS[5]) == (True, 5) and gauge.calendarDays == 5
    assert len(asked) == 2


def test_another_benchmark_span_is_annualised_over_its_own_days(loaded_gauge):
    closes_a = [(day, 100.0 + i) for i, day in enumerate(DAYS[:30])]
    closes_b = [(day, 50.0 + i) for i, day in enumerate(DAYS[10:30])]
    gauge = loaded_gauge({"A": closes_a, "B": closes_b})
    values = [1.0 + 0.01 * i for i in range(30)]
    flag, result = gauge.batchMeasure(curve_of(values), ["annual_yield", "benchmark_annual_yield"])
    assert result["A"]["annual_yield"] == round((values[29] / values[0]) ** (250.0 / 29) - 1, 4)
    assert result["B"]["annual_yield"] == round((values[29] / values[10]) ** (250.0 / 19) - 1, 4)
    assert result["B"]["benchmark_annual_yield"] == round((69.0 / 50.0) ** (250.0 / 19) - 1, 4)


# ---- excess returns by date ---------------------------------------------------------------------------------

def test_excess_returns_pair_the_same_dates(make_gauge):
    curve = curve_of([100, 110, 99])
    ratios = {DAYS[2]: -0.02, DAYS[1]: 0.05, DAYS[0]: 9.0, DAYS[3]: 9.0}
    gauge = make_gauge(ratios=ratios)
    gauge.market_ratio_list = [(DAYS[0], 9.0)]  # the list is not read
    measures = {}
    flag, excess = gauge.getDeltaShouyiList(curve, measures)
    assert flag and excess == pytest.approx([0.05, -0.08]) and measures["DeltaShouyiList"] == excess
    assert measures["DeltaShouyiList"] is not excess
    flag, values = gauge.getDeltaValueList(curve)
    assert flag and values[0] is curve[0] and [v for _, v in values] == pytest.approx([100, 105.0, 96.6])


def test_a_date_the_benchmark_lacks(make_gauge):
    gauge = make_gauge(ratios={DAYS[1]: 0.05})
    flag, report = gauge.getDeltaShouyiList(curve_of([100, 110, 99]))
    assert flag is False and "KeyError" in report
    assert gauge.getDeltaValueList(curve_of([100, 110, 99])) == (False, "get getDeltaShouyiList error")
    assert gauge.calculateStandard(curve_of([100, 110, 99])) == (False, "get getDeltaShouyiList error")


@pytest.mark.parametrize("start", [0, 3])
def test_a_batch_measures_excess_returns_whatever_the_curves_start(loaded_gauge, start):
    closes = [(day, 100.0 * (1.01 if i % 2 else 0.995) ** i) for i, day in enumerate(DAYS[:20])]
    gauge = loaded_gauge({"A": closes})
    values = [1.0 + 0.02 * math.sin(i) for i in range(start, 20)]
    curve = curve_of(values, start=start)
    flag, result = gauge.batchMeasure(curve, ["standard", "average_extra_yield", "benchmark_win_rate"])
    ratios = gauge.market_ratio_dict_dict["A"]
    excess = [(values[k] - values[k - 1]) / values[k - 1] - ratios[DAYS[start + k]] for k in range(1, len(values))]
    assert result["A"] == {"standard": round(float(pd.Series(excess).std(ddof=0)), 4),
                           "average_extra_yield": round(sum(excess) / len(excess), 4),
                           "benchmark_win_rate": round(sum(e > 0 for e in excess) / len(excess), 4)}


# ---- the adjustment mode and the alignment switch, per load --------------------------------------------------

def today():
    return datetime.date.today().strftime("%Y%m%d")


def test_a_load_ending_today_asks_without_adjustment_and_puts_the_mode_back(make_gauge):
    gauge = make_gauge()
    gauge.hq_api = Prices({"A": [(DAYS[0], 1.0)]})
    gauge.load(DAYS[0], today(), "A")
    assert gauge.hq_api.calls[-1][1]["fq"] is None and gauge.fq == "post"
    yesterday = (datetime.date.today() - datetime.timedelta(days=1)).strftime("%Y%m%d")
    gauge.load(DAYS[0], yesterday, "A")
    assert gauge.hq_api.calls[-1][1]["fq"] == "post"


def test_the_mode_is_put_back_when_the_load_fails(make_gauge):
    gauge = make_gauge()
    seen = []

    def broken(code, **keywords):
        seen.append(keywords["fq"])
        raise OSError("offline")

    gauge.hq_api = broken
    assert gauge.load(DAYS[0], today(), "A")[0] is False
    assert seen == [None] and gauge.fq == "post"


def test_a_load_clears_the_raw_registration(make_gauge):
    gauge = make_gauge()
    gauge.raw_load("A")
    assert gauge.calculate_no_index is True
    gauge.hq_api = Prices({})
    assert gauge.load(DAYS[0], DAYS[1], "A") == (False, "getTargetIndexDateData wrong code:A")
    assert gauge.calculate_no_index is False
    gauge.hq_api = Prices({"A": [(DAYS[0], 1.0), (DAYS[1], 2.0)]})
    gauge.load(DAYS[0], DAYS[1], "A")
    longer = curve_of([1.0, 1.5, 3.0])
    flag, result = gauge.batchMeasure(longer, ["yield"])
    assert result["A"] == {"yield": 0.5}  # aligned with the benchmark's two days again
