"""The analyser's tear-down: a back-test over the sample store ends with its result, measured against the
benchmark through the market's measure object, pickled, reported and plotted."""

import math
import os
import pickle
import stat
import types

import pandas as pd
import pytest

START, END = "2024-03-01", "2024-03-29"
BENCHMARK = "000300.SH"
TWELVE = ["alpha", "beta", "sharpe", "information_ratio", "downside_risk", "tracking_error", "sortino",
          "volatility", "max_drawdown", "annualized_returns", "benchmark_total_returns",
          "benchmark_annualized_returns"]
WHITE_LIST = ["alpha", "beta", "sharpe_ratio", "information_ratio", "max_drawdown", "sortino", "tracking_error",
              "downside_risk", "volatility", "annual_yield", "benchmark_yield", "benchmark_annual_yield"]
TRADE_COLUMNS = ["trading_datetime", "order_book_id", "symbol", "side", "position_effect", "exec_id", "tax",
                 "commission", "last_quantity", "last_price", "order_id", "transaction_cost"]


class BuyThenTrim(object):
    """Buys two stocks on the first day, sells part of one on the fifth, plots its day count."""

    def __init__(self, trade=True):
        self.trade = trade

    def init(self, context):
        context.day = 0

    def handle_bar(self, context, bar_dict):
        from quorvel.mod.stock.api.api_equity import order_shares
        context.day += 1
        context.plot("day", context.day)
        if not self.trade:
            return
        if context.day == 1:
            order_shares("600000.SH", 20000)
            order_shares("601318.SH", 5000)
        elif context.day == 5:
            order_shares("600000.SH", -10000)


def run(sample_data, folder=None, strategy=None, **analyser):
    from quorvel.mod.stock.data.data_proxy import DataProxy
    from tvquant.backtest import run_backtest
    from tvquant.environment import make_config

    settings = {"enabled": True, "lib": "quorvel.mod.analyser"}
    if folder is not None:
        settings.update(output_file=str(folder / "result.pkl"), report_save_path=str(folder / "report"),
                        plot_save_file=str(folder / "result.png"))
    settings.update(analyser)
    config = make_config(start_date=START, end_date=END, accounts={"STOCK": 1000000}, benchmark=BENCHMARK,
                         strategy_file="/strategies/buy.then.trim.py", mod={"analyser": settings})
    return run_backtest(config, strategy or BuyThenTrim(), DataProxy(sample_data))


@pytest.fixture
def outcome(analyser, sample_data, tmp_path, recorded_logs):
    return run(sample_data, tmp_path)


def test_the_full_result(outcome, sample_data, tmp_path):
    result = outcome.mod_result
    assert list(result) == ["summary", "trades", "portfolio", "benchmark_portfolio", "plots", "equity_account",
                            "equity_holdings"]
    summary = result["summary"]
    assert list(summary) == (["strategy_name", "start_date", "end_date", "strategy_file", "run_type", "benchmark",
                              "STOCK"] + TWELVE + ["total_value", "cash", "total_returns", "unit_net_value",
                                                   "units"])
    assert summary["strategy_name"] == "buy" and summary["strategy_file"] == "/strategies/buy.then.trim.py"
    assert (summary["start_date"], summary["end_date"], summary["benchmark"], summary["STOCK"]) == (
        START, END, BENCHMARK, 1000000)
    assert summary["run_type"] == outcome_run_type()
    assert all(isinstance(summary[key], float) and not math.isnan(summary[key]) for key in TWELVE)
    assert summary["total_value"] == round(outcome.total_value, 4)

    days = sample_data.get_trading_calendar()
    span = days[(days >= START) & (days <= END)]
    portfolio = result["portfolio"]
    # one record before the first day (the trading day before it), then one per settlement
    assert list(portfolio.index) == [days[days < START][-1]] + list(span)
    assert portfolio.index.name == "date"
    assert list(portfolio.columns) == ["cash", "total_value", "market_value", "unit_net_value", "units",
                                       "static_unit_net_value"]

    trades = result["trades"]
    assert len(trades) == 3 and trades.index.name == "datetime" and list(trades.columns) == TRADE_COLUMNS
    assert list(trades["order_book_id"]) == ["600000.SH", "601318.SH", "600000.SH"]
    assert list(trades["side"]) == ["BUY", "BUY", "SELL"] and isinstance(trades.index[0], str)

    benchmark = result["benchmark_portfolio"]
    assert list(benchmark.columns) == ["close", "unit_net_value"] and benchmark["unit_net_value"].iloc[0] == 1.0
    assert benchmark["unit_net_value"].iloc[-1] == pytest.approx(benchmark["close"].iloc[-1] / benchmark["close"].iloc[0])

    assert list(result["plots"].columns) == ["day"] and list(result["plots"]["day"]) == list(range(1, len(span) + 1))
    assert list(result["equity_account"].columns) == ["cash", "transaction_cost", "market_value", "total_value",
                                                      "dividend_receivable"]
    holdings = result["equity_holdings"]
    assert list(holdings.columns) == ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price",
                                      "pos_amount", "pos_value", "pos_type", "markup", "order_book_id", "symbol"]
    assert holdings.index.is_monotonic_increasing


def outcome_run_type():
    from tvquant.const import RUN_TYPE
    return RUN_TYPE.BACKTEST.value


def test_summary_measures_are_the_measure_objects_own(outcome):
    from quorvel.mod.talvo.modules.zqcelery_utils.PerfGaugeTV import PerfGaugeSTOCK
    result = outcome.mod_result
    portfolio = result["portfolio"]
    curve = [(day.strftime("%Y%m%d"), value) for day, value in portfolio["total_value"].items()]
    gauge = PerfGaugeSTOCK()
    gauge.load(curve[0][0], curve[-1][0], BENCHMARK)
    flag, measures = gauge.batchMeasure(curve, white_list=WHITE_LIST)
    assert flag is True
    by_hand = measures[BENCHMARK]
    for summary_key, measure_key in zip(TWELVE, ["alpha", "beta", "sharpe_ratio", "information_ratio",
                                                 "downside_risk", "tracking_error", "sortino", "volatility",
                                                 "max_drawdown", "annual_yield", "benchmark_yield",
                                                 "benchmark_annual_yield"]):
        assert result["summary"][summary_key] == round(by_hand[measure_key], 4), summary_key


def test_measures_agree_with_empyrical(outcome):
    empyrical = pytest.importorskip("empyrical")
    summary = outcome.mod_result["summary"]
    values = outcome.mod_result["portfolio"]["total_value"]
    returns = values.pct_change().dropna()
    assert summary["annualized_returns"] == pytest.approx(
        empyrical.annual_return(returns, annualization=250), abs=1e-4)
    assert summary["max_drawdown"] == pytest.approx(-empyrical.max_drawdown(returns), abs=1e-4)
    assert summary["volatility"] == pytest.approx(empyrical.annual_volatility(returns, annualization=250), abs=1e-4)


def test_written_result_report_and_plot(outcome, tmp_path):
    result = outcome.mod_result
    with open(tmp_path / "result.pkl", "rb") as fh:
        loaded = pickle.load(fh)
    assert list(loaded) == list(result)
    assert _same_summary(loaded["summary"], result["summary"])
    for key, table in result.items():
        if isinstance(table, pd.DataFrame):
            pd.testing.assert_frame_equal(loaded[key], table)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("result.pkl")] == ["result.pkl"]

    report = tmp_path / "report"
    assert sorted(p.name for p in report.iterdir()) == sorted(
        ["summary.csv"] + ["{}.csv".format(k) for k, v in result.items() if isinstance(v, pd.DataFrame)])
    summary = pd.read_csv(report / "summary.csv", index_col=0)["value"]
    assert list(summary.index) == list(result["summary"])

    import matplotlib.image
    image = matplotlib.image.imread(str(tmp_path / "result.png"))
    assert image.ndim == 3 and image.shape[0] > 100 and image.shape[1] > 100


def _same_summary(a, b):
    return list(a) == list(b) and all(a[k] == b[k] or (isinstance(a[k], float) and math.isnan(a[k])) for k in a)


# ---- tear-down cases ---------------------------------------------------------------------------

def test_no_fills_gives_an_empty_trades_table(analyser, sample_data, recorded_logs):
    result = run(sample_data, strategy=BuyThenTrim(trade=False)).mod_result
    assert result["trades"].empty and list(result["trades"].columns) == []
    assert result["trades"].index.name is None
    assert result["equity_holdings"].empty and "date" not in result["equity_holdings"].columns


@pytest.mark.parametrize("settings", [
    {"record": False},  # nothing enables it
    {"record": ""},
])
def test_disabled_mod_gives_no_result(analyser, sample_data, recorded_logs, settings):
    assert run(sample_data, **settings).mod_result is None


def finished_mod(analyser, sample_data, monkeypatch):
    """A mod that recorded a short run, with its environment installed again."""
    import quorvel.mod.analyser as package
    from quorvel.mod.stock.data.data_proxy import DataProxy
    from tvquant import backtest
    from tvquant.environment import Environment, make_config
    mods = []
    real = analyser.AnalyserMod

    class Kept(real):
        def tear_down(self, code, exception=None):
            mods.append(self)
            return None

    config = make_config(start_date=START, end_date="2024-03-08", accounts={"STOCK": 1000000},
                         benchmark=BENCHMARK,
                         mod={"analyser": {"enabled": True, "lib": "quorvel.mod.analyser"}})
    monkeypatch.setattr(package, "load_mod", lambda: Kept())
    backtest.run_backtest(config, BuyThenTrim(), DataProxy(sample_data))
    mod = mods[0]
    Environment._env = mod._env  # the tear-down reads the finished run's environment
    return mod


@pytest.fixture
def kept(analyser, sample_data, recorded_logs):
    from tvquant.environment import Environment
    with pytest.MonkeyPatch.context() as monkeypatch:
        mod = finished_mod(analyser, sample_data, monkeypatch)
    yield mod
    Environment.del_instance()


def tear_down(analyser, mod):
    from tvquant.const import EXIT_CODE
    return analyser.AnalyserMod.tear_down(mod, EXIT_CODE.EXIT_SUCCESS)


def test_code_other_than_success_gives_none(analyser, kept):
    from tvquant.const import EXIT_CODE
    assert analyser.AnalyserMod.tear_down(kept, EXIT_CODE.EXIT_USER_ERROR) is None
    assert tear_down(analyser, kept) is not None


def test_no_records_gives_none(analyser, kept):
    kept._total_portfolios = []
    assert tear_down(analyser, kept) is None


class PlotsNothing(BuyThenTrim):
    def handle_bar(self, context, bar_dict):
        pass


def test_a_plot_store_without_series_gives_an_empty_table_of_dates(analyser, sample_data, tmp_path, recorded_logs):
    result = run(sample_data, tmp_path, strategy=PlotsNothing()).mod_result
    plots = result["plots"]
    assert plots.empty and list(plots.columns) == []
    assert isinstance(plots.index, pd.DatetimeIndex) and plots.index.name == "date"
    # Written as the other empty tables are: its header, no rows.
    report = tmp_path / "report"
    assert (report / "plots.csv").read_text() == "date\n"
    # A plotted table keeps the same index, so both read back alike.
    plotted = run(sample_data, strategy=BuyThenTrim(trade=False)).mod_result["plots"]
    assert plotted.index.name == "date" and isinstance(plotted.index, pd.DatetimeIndex)


def test_no_plot_store_gives_no_plots(analyser, kept):
    kept._env.plot_store = None
    assert "plots" not in tear_down(analyser, kept)


def test_failed_batch_gives_nan_measures_and_one_warning(analyser, kept, monkeypatch, recorded_logs):
    real = analyser.get_perf_gauge

    def failing(market):
        gauge = real(market)
        gauge.batchMeasure = lambda curve, white_list=None: (False, "boom")
        return gauge

    monkeypatch.setattr(analyser, "get_perf_gauge", failing)
    summary = tear_down(analyser, kept)["summary"]
    assert all(math.isnan(summary[key]) for key in TWELVE)
    warnings = [w for w in recorded_logs.system_log.messages("warn") if "no measures" in str(w)]
    assert len(warnings) == 1 and BENCHMARK in warnings[0]


def test_batch_without_the_benchmark_warns_with_the_load_text(analyser, kept, monkeypatch, recorded_logs):
    real = analyser.get_perf_gauge

    def elsewhere(market):
        gauge = real(market)
        gauge.load = lambda *args: (False, "getTargetIndexDateData wrong code:X")
        gauge.batchMeasure = lambda curve, white_list=None: (True, {"OTHER": {"alpha": 1.0}})
        return gauge

    monkeypatch.setattr(analyser, "get_perf_gauge", elsewhere)
    summary = tear_down(analyser, kept)["summary"]
    assert all(math.isnan(summary[key]) for key in TWELVE)
    [warning] = [w for w in recorded_logs.system_log.messages("warn") if "no measures" in str(w)]
    assert BENCHMARK in warning and "getTargetIndexDateData wrong code:X" in warning


def test_a_measure_given_as_none_reads_nan(analyser, kept, monkeypatch):
    real = analyser.get_perf_gauge

    def partial(market):
        gauge = real(market)
        batch = gauge.batchMeasure

        def some_none(curve, white_list=None):
            flag, by_code = batch(curve, white_list=white_list)
            by_code[BENCHMARK]["beta"] = None
            return flag, by_code
        gauge.batchMeasure = some_none
        return gauge

    monkeypatch.setattr(analyser, "get_perf_gauge", partial)
    summary = tear_down(analyser, kept)["summary"]
    assert math.isnan(summary["beta"]) and not math.isnan(summary["alpha"])


def test_empty_benchmark_window_gives_an_empty_table(analyser, kept, monkeypatch):
    real = analyser.get_perf_gauge

    def empty_prices(market):
        gauge = real(market)
        gauge.hq_api = lambda codes, **kwargs: {codes[0]: pd.DataFrame({"close": []})}
        return gauge

    monkeypatch.setattr(analyser, "get_perf_gauge", empty_prices)
    table = tear_down(analyser, kept)["benchmark_portfolio"]
    assert table.empty and list(table.columns) == ["close", "unit_net_value"]


def test_benchmark_frame_of_the_price_function_is_left_alone(analyser, kept, monkeypatch):
    real = analyser.get_perf_gauge
    frames = []

    def keeping(market):
        gauge = real(market)
        fetch = gauge.hq_api

        def kept_frames(codes, **kwargs):
            prices = fetch(codes, **kwargs)
            frames.append(prices[codes[0]])
            return prices
        gauge.hq_api = kept_frames
        return gauge

    monkeypatch.setattr(analyser, "get_perf_gauge", keeping)
    table = tear_down(analyser, kept)["benchmark_portfolio"]
    assert "unit_net_value" in table.columns
    # the load's fetch and the tear-down's; neither frame got the added column
    assert len(frames) == 2 and all(list(f.columns) == ["close"] for f in frames)


def test_pickle_failure_leaves_an_earlier_file_whole(analyser, kept, tmp_path):
    target = tmp_path / "result.pkl"
    target.write_bytes(b"earlier result")
    kept._mod_config = types.SimpleNamespace(record=True, plot=False, output_file=str(target),
                                             plot_save_file=None, report_save_path=None)
    kept._env.plot_store.add_plot(pd.Timestamp("2024-03-04").date(), "unpicklable", lambda: None)
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        tear_down(analyser, kept)
    assert target.read_bytes() == b"earlier result"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["result.pkl"]


def test_no_benchmark_configured_uses_the_default_index(analyser, kept):
    kept._env.config.base.benchmark = None
    result = tear_down(analyser, kept)
    assert result["summary"]["benchmark"] == BENCHMARK  # the benchmark the measures are of
    assert not math.isnan(result["summary"]["beta"]) and len(result["benchmark_portfolio"]) > 0


# ---- output paths ------------------------------------------------------------------------------

def outputs(folder, kind):
    """The three output paths under folders that do not exist yet, given as `kind`, and the paths they name."""
    files = (folder / "runs" / "a" / "result.pkl", folder / "runs" / "b" / "report",
             folder / "runs" / "c" / "result.png")
    given = {"text": str, "bytes": lambda p: os.fsencode(str(p)), "path object": lambda p: p}[kind]
    return [given(f) for f in files], files


def configure(mod, output_file=None, report_save_path=None, plot_save_file=None):
    mod._mod_config = types.SimpleNamespace(record=True, plot=False, output_file=output_file,
                                            report_save_path=report_save_path, plot_save_file=plot_save_file)


def assert_written(result, pickled, report, png):
    assert _same_summary(pickle.loads(pickled.read_bytes())["summary"], result["summary"])
    assert (report / "summary.csv").is_file() and (report / "portfolio.csv").is_file()
    assert png.stat().st_size > 0


def stray_files(folder):
    """Files named from the text of bytes, and temporary files left behind."""
    return [p for p in folder.rglob("*") if p.name.startswith("b'") or ".tmp" in p.name]


@pytest.mark.parametrize("kind", ["text", "bytes", "path object"])
def test_outputs_in_missing_folders_are_made_and_written(analyser, kept, tmp_path, kind):
    given, files = outputs(tmp_path, kind)
    configure(kept, *given)
    result = tear_down(analyser, kept)
    assert_written(result, *files)
    assert stray_files(tmp_path) == []


def test_a_whole_back_test_into_new_folders_keeps_its_result(analyser, sample_data, tmp_path, recorded_logs):
    given, files = outputs(tmp_path, "text")
    outcome = run(sample_data, output_file=given[0], report_save_path=given[1], plot_save_file=given[2])
    assert_written(outcome.mod_result, *files)


def test_a_failed_pickle_makes_no_folder(analyser, kept, tmp_path):
    configure(kept, output_file=str(tmp_path / "no" / "r.pkl"))
    kept._env.plot_store.add_plot(pd.Timestamp("2024-03-04").date(), "unpicklable", lambda: None)
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        tear_down(analyser, kept)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("link", ["result-target.pkl", "deeper/result-target.pkl", "ABSOLUTE"])
def test_a_symlinked_result_is_written_through_to_its_target(analyser, kept, tmp_path, link):
    target = tmp_path / "result-target.pkl" if link == "ABSOLUTE" else tmp_path / link
    target.parent.mkdir(exist_ok=True)
    target.write_bytes(b"earlier")
    path = tmp_path / "result.pkl"
    os.symlink(str(target) if link == "ABSOLUTE" else link, path)
    configure(kept, output_file=str(path))
    result = tear_down(analyser, kept)
    assert path.is_symlink() and os.readlink(path) == (str(target) if link == "ABSOLUTE" else link)
    assert _same_summary(pickle.loads(target.read_bytes())["summary"], result["summary"])
    assert stray_files(tmp_path) == []


class CountingDays(BuyThenTrim):
    def __init__(self):
        super(CountingDays, self).__init__()
        self.days = 0

    def handle_bar(self, context, bar_dict):
        self.days += 1
        super(CountingDays, self).handle_bar(context, bar_dict)


def _fifo(folder):
    os.mkfifo(folder / "pipe")
    return folder / "pipe"


def _device(folder):
    """A character device like the system's null device, in the test's own folder (root only)."""
    try:
        os.mknod(folder / "null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs root")
    return folder / "null"


def _folder(folder):
    (folder / "taken").mkdir()
    return folder / "taken"


def _linked_fifo(folder):
    os.symlink(_fifo(folder), folder / "result.pkl")
    return folder / "result.pkl"


@pytest.mark.parametrize("make, error", [
    (_fifo, FileExistsError), (_device, FileExistsError), (_linked_fifo, FileExistsError),
    (_folder, IsADirectoryError),
], ids=["fifo", "device", "symlink to a fifo", "folder"])
def test_an_output_file_that_is_not_a_regular_file_is_refused_before_the_run(analyser, sample_data, tmp_path,
                                                                             recorded_logs, make, error):
    path = make(tmp_path)
    before = os.lstat(path)
    strategy = CountingDays()
    with pytest.raises(error) as caught:
        run(sample_data, strategy=strategy, output_file=str(path))
    assert caught.value.filename == str(path) and str(path) in str(caught.value)
    assert strategy.days == 0  # refused before the first day was run
    after = os.lstat(path)
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    assert stray_files(tmp_path) == []


# ---- a benchmark that cannot be loaded ---------------------------------------------------------------

CURVE_ONLY = ["sharpe", "volatility", "max_drawdown", "annualized_returns"]


def curve_only_measures(mod):
    """The four measures of the curve alone, from a measure object of the market by hand."""
    from quorvel.mod.talvo.modules.zqcelery_utils.PerfGaugeTV import PerfGaugeSTOCK
    curve = [(r["date"].strftime("%Y%m%d"), r["total_value"]) for r in mod._total_portfolios]
    gauge = PerfGaugeSTOCK()
    gauge.raw_load("X")
    keys = {"sharpe": "sharpe_ratio", "volatility": "volatility", "max_drawdown": "max_drawdown",
            "annualized_returns": "annual_yield"}
    flag, result = gauge.batchMeasure(curve, white_list=list(keys.values()))
    return {name: result["X"][key] for name, key in keys.items()}


def unknown_default(analyser, monkeypatch, code="999999.SH"):
    """The market's measure object with a default benchmark the store does not hold."""
    real = analyser.get_perf_gauge

    def without(market):
        gauge = real(market)
        gauge.default_index = code
        return gauge
    monkeypatch.setattr(analyser, "get_perf_gauge", without)


@pytest.mark.parametrize("configured", [None, "", "999999.SH"])
def test_a_benchmark_the_store_lacks_gives_nan_measures_and_the_result(analyser, kept, monkeypatch, recorded_logs,
                                                                       tmp_path, configured):
    unknown_default(analyser, monkeypatch)
    kept._env.config.base.benchmark = configured
    configure(kept, output_file=str(tmp_path / "out" / "result.pkl"))
    result = tear_down(analyser, kept)
    summary = result["summary"]
    # the measures of the curve alone are those of the measure object, the benchmark's are NaN
    assert [key for key in TWELVE if not math.isnan(summary[key])] == CURVE_ONLY
    own = curve_only_measures(kept)
    assert [summary[key] for key in CURVE_ONLY] == [own[key] for key in CURVE_ONLY]
    assert summary["benchmark"] == ("" if configured else configured)  # no benchmark was used
    assert result["benchmark_portfolio"].empty and list(result["benchmark_portfolio"].columns) == [
        "close", "unit_net_value"]
    assert summary["total_value"] == round(kept._env.portfolio.total_value, 4) and len(result["portfolio"]) > 1
    warnings = [str(w) for w in recorded_logs.system_log.messages("warn") if "999999.SH" in str(w)]
    named = [w for w in warnings if w.startswith("benchmark 999999.SH")]
    assert len(named) == 1 and "no measures" in named[0] and "unknown instrument code" in named[0]
    assert pickle.loads((tmp_path / "out" / "result.pkl").read_bytes())["summary"]["benchmark"] == summary["benchmark"]


def test_a_back_test_without_a_benchmark_the_store_holds_ends_with_its_result(analyser, sample_data, tmp_path,
                                                                                recorded_logs, monkeypatch):
    unknown_default(analyser, monkeypatch)
    from quorvel.mod.stock.data.data_proxy import DataProxy
    from tvquant.backtest import run_backtest
    from tvquant.environment import make_config
    config = make_config(start_date=START, end_date=END, accounts={"STOCK": 1000000}, benchmark=None,
                         strategy_file="/strategies/buy.py",
                         mod={"analyser": {"enabled": True, "lib": "quorvel.mod.analyser",
                                           "output_file": str(tmp_path / "result.pkl")}})
    result = run_backtest(config, BuyThenTrim(), DataProxy(sample_data)).mod_result
    assert [key for key in TWELVE if not math.isnan(result["summary"][key])] == CURVE_ONLY
    assert pickle.loads((tmp_path / "result.pkl").read_bytes())["summary"]["benchmark"] is None


def test_closes_that_cannot_be_had_after_a_good_load_are_warned(analyser, kept, monkeypatch, recorded_logs):
    real = analyser.get_perf_gauge

    def table_fails(market):
        gauge = real(market)
        fetch = gauge.hq_api

        def only_for_the_load(codes, **kwargs):
            if "fq" not in kwargs:  # the tear-down's own call for the table
                raise ConnectionError("price service gone")
            return fetch(codes, **kwargs)
        gauge.hq_api = only_for_the_load
        return gauge

    monkeypatch.setattr(analyser, "get_perf_gauge", table_fails)
    result = tear_down(analyser, kept)
    assert result["summary"]["benchmark"] == BENCHMARK and not math.isnan(result["summary"]["beta"])
    assert result["benchmark_portfolio"].empty
    [warning] = [str(w) for w in recorded_logs.system_log.messages("warn") if "no closes" in str(w)]
    assert warning == "benchmark {}: no closes, ConnectionError: price service gone".format(BENCHMARK)


def test_records_of_a_short_run(kept):
    from quorvel.mod.stock.order import Order
    # three orders passed creation and filled; the daily records start the trading day before the first day
    assert len(kept._orders) == 3 and all(isinstance(order, Order) for order in kept._orders)
    assert [t["exec_id"] for t in kept._trades] == sorted(t["exec_id"] for t in kept._trades)
    dates = [r["date"] for r in kept._total_portfolios]
    assert pd.Timestamp(dates[0]) == pd.Timestamp("2024-02-29")
    assert [pd.Timestamp(d) for d in dates[1:]] == list(pd.bdate_range(START, "2024-03-08"))
    assert len(kept._sub_accounts["STOCK"]) == len(dates)
    assert {r["order_book_id"] for r in kept._positions["STOCK"]} == {"600000.SH", "601318.SH"}
