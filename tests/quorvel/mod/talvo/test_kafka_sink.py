"""quorvel.mod.talvo.kafka_sink: the run-event output, alone and attached to a back-test through the talvo mod."""

import datetime
import types

import pandas as pd
import pytest

# Monday to Wednesday of the sample store: the opening snapshot is stamped with the Friday before.
DAYS = pd.to_datetime(["2024-03-04", "2024-03-05", "2024-03-06"])


class Messages(object):
    """Stands in for the recorder's loggers: keeps (logger, method, message, keywords) of every call."""

    def __init__(self):
        self.calls = []

    def logger(self, name):
        def method(kind):
            def record(message, **kwargs):
                self.calls.append((name, kind, message, kwargs))
            return record
        return types.SimpleNamespace(info=method("info"), warn=method("warn"), error=method("error"))


@pytest.fixture
def messages(monkeypatch):
    from quorvel.mod.talvo import kafka_sink
    recorder = Messages()
    monkeypatch.setattr(kafka_sink, "in_log", recorder.logger("in_log"))
    monkeypatch.setattr(kafka_sink, "log", recorder.logger("log"))
    return recorder


class TwoTrades(object):
    """Day 1 buys 1000 A and records a value; day 2 buys 500 B; day 3 only records."""

    def init(self, context):
        context.day = 0

    def handle_bar(self, context, bar_dict):
        from tvquant.environment import Environment
        from quorvel.mod.stock.api.api_equity import order_shares
        context.day += 1
        if context.day == 1:
            order_shares("600000.SH", 1000)
        elif context.day == 2:
            order_shares("000001.SZ", 500)
        if context.day != 2:
            Environment.get_instance().record_dict["day"] = context.day


def run(feed, **talvo):
    """The three-day back-test over the sample store with the talvo mod configured by ``talvo``."""
    from quorvel.mod.stock.data.data_proxy import DataProxy
    from tvquant.backtest import run_backtest
    from tvquant.environment import make_config

    settings = {"enabled": True, "lib": "quorvel.mod.talvo"}
    settings.update(talvo)
    config = make_config(start_date=DAYS[0], end_date=DAYS[-1], accounts={"STOCK": 100000},
                         mod={"talvo": settings})
    return run_backtest(config, TwoTrades(), DataProxy(feed))


def kinds(calls):
    """Each message named by what it is."""
    names = []
    for logger, method, message, kwargs in calls:
        if kwargs.get("type") == "TRADE":
            names.append("trade")
        elif kwargs.get("type") == "RECORD":
            names.append("record")
        elif "datetime" in kwargs:
            names.append("opening")
        elif set(message) == {"progress", "portfolio_value", "ending_cash", "pnl"}:
            names.append("daily")
        else:
            names.append("snapshot")
    return names


@pytest.mark.parametrize("collect_trade, expected", [
    (True, ["opening", "record", "daily", "snapshot", "daily", "snapshot", "record", "daily", "snapshot"]),
    (False, ["opening", "trade", "record", "daily", "snapshot", "trade", "daily", "snapshot", "record", "daily",
             "snapshot"]),
])
def test_messages_of_a_three_day_run_in_order(sample_data, recorded_logs, messages, collect_trade, expected):
    run(sample_data, collect_trade=collect_trade)
    calls = messages.calls
    assert kinds(calls) == expected
    assert {logger for logger, *_ in calls} == {"in_log"}
    assert all(method == "info" for _, method, _, _ in calls)

    opening = calls[0]
    # the trading day before the first day, at 15:30
    assert opening[3] == {"datetime": pd.Timestamp("2024-03-01 15:30")}
    assert opening[2]["progress"] == 0.0 and isinstance(opening[2]["progress"], float)
    assert opening[2]["tradelogs"] == [] and opening[2]["positions"] == {}

    snapshots = [c[2] for c in calls if kinds([c]) == ["snapshot"]]
    dailies = [c[2] for c in calls if kinds([c]) == ["daily"]]
    assert [d["progress"] for d in dailies] == [1 / 3, 2 / 3, 1.0]
    for daily, snapshot in zip(dailies, snapshots):
        assert list(daily) == ["progress", "portfolio_value", "ending_cash", "pnl"]
        assert list(snapshot) == ["tradelogs", "positions", "progress", "portfolio_value", "ending_cash", "pnl"]
        assert all(daily[key] is snapshot[key] for key in daily)
    traded = [[row["asset_code"] for row in s["tradelogs"]] for s in snapshots]
    assert traded == ([["600000.SH"], ["000001.SZ"], []] if collect_trade else [[], [], []])
    assert list(snapshots[-1]["positions"]) == ["600000.SH", "000001.SZ"]
    assert [row["pos_amount"] for rows in snapshots[-1]["positions"].values() for row in rows] == [1000, 500]

    records = [c[2] for c in calls if c[3].get("type") == "RECORD"]
    assert records == [{"day": 1}, {"day": 3}]
    if not collect_trade:
        trades = [c[2] for c in calls if c[3].get("type") == "TRADE"]
        assert [list(t) for t in trades] == [["tradelogs"], ["tradelogs"]]
        assert [t["tradelogs"][0]["asset_code"] for t in trades] == ["600000.SH", "000001.SZ"]


@pytest.mark.parametrize("style", ["normal", "SIMPLE"])
def test_other_styles_publish_neither_rows_nor_holdings(sample_data, recorded_logs, messages, style):
    run(sample_data, style=style)
    snapshots = [c[2] for c in messages.calls if "tradelogs" in c[2] and "positions" in c[2]]
    assert len(snapshots) == 4
    assert all(s["tradelogs"] == [] and s["positions"] == {} for s in snapshots)


def test_switched_off_by_the_run_configuration(sample_data, recorded_logs, messages):
    run(sample_data, enable_kafka_sink=False)
    assert messages.calls == []


def test_a_published_snapshot_never_changes_afterwards(sample_data, recorded_logs, messages):
    run(sample_data)
    first_day_snapshot = [c[2] for c in messages.calls if "positions" in c[2]][1]
    # the next trading day emptied the sink's own list; the message still holds the day's row
    assert [row["asset_code"] for row in first_day_snapshot["tradelogs"]] == ["600000.SH"]


# ---- the object alone -------------------------------------------------------------------------

@pytest.fixture
def sink_env(env):
    from quorvel.mod.stock.account_model.equity_account import EquityAccount
    from quorvel.mod.stock.portfolio import Portfolio
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    from tvquant.model.positions import Positions

    account = EquityAccount(1000.0, Positions(EquityHolding))
    env.portfolio = Portfolio(datetime.date(2024, 1, 2), 1.0, 1000.0, {"STOCK": account})
    return env


def make_sink(env, *args, **kwargs):
    from quorvel.mod.talvo.kafka_sink import KafkaSink
    from tvquant.events import EVENT
    return KafkaSink(env, EVENT.AFTER_TRADING, *args, **kwargs)


def test_constructor_sets_its_fields_in_order(sink_env):
    sink = make_sink(sink_env)
    assert list(vars(sink)) == ["_env", "_trading_length", "_process", "_daily_last_event", "_collect_trade",
                                "_style", "trade_log"]
    assert (sink._trading_length, sink._process, sink._collect_trade, sink._style, sink.trade_log) == (
        0, 0, True, "NORMAL", [])
    other = make_sink(sink_env, False, "SIMPLE")
    assert (other._collect_trade, other._style) == (False, "SIMPLE")


@pytest.mark.parametrize("length, process, progress", [(0, 0, 0), (0, 5, 0), (250, 100, 0.4), (4, 1, 0.25)])
def test_progress(sink_env, length, process, progress):
    sink = make_sink(sink_env)
    sink._trading_length, sink._process = length, process
    value = sink.get_backtest_data()["progress"]
    assert value == progress and type(value) is type(progress)


def test_registers_seven_listeners_in_order(sink_env):
    from tvquant.events import EVENT
    sink = make_sink(sink_env)
    added = []
    sink_env.event_bus.add_listener = lambda event_type, handler: added.append((event_type, handler.__name__))
    sink.register_event()
    assert added == [(EVENT.POST_USER_INIT, "process_init"), (EVENT.POST_SYSTEM_INIT, "system_init"),
                     (EVENT.PRE_BEFORE_TRADING, "trade_init"), (EVENT.TRADE, "trade_add"),
                     (EVENT.POST_SETTLEMENT, "backtest_trade_data"), (EVENT.AFTER_TRADING, "output_record"),
                     (EVENT.ON_LINE_PROFILER_RESULT, "output_profile")]


def test_engine_user_logs_go_through_the_run_log(sink_env, recorded_logs):
    make_sink(sink_env).register_event()
    recorded_logs.user_log.info("bought", 100, "shares")
    recorded_logs.user_system_log.warn("careful")
    assert recorded_logs.user_normal_log.messages("info") == ["bought 100 shares"]
    assert recorded_logs.user_normal_log.messages("warn") == ["careful"]


def test_engine_error_log_outside_a_handler_writes_without_raising(sink_env, recorded_logs):
    make_sink(sink_env).register_event()
    recorded_logs.user_log.error("failed", "twice")
    assert recorded_logs.user_normal_log.messages("error") == ["failed twice"]
    # inside a handler the run log raises the handled exception again, as it is made to
    with pytest.raises(KeyError):
        try:
            raise KeyError("x")
        except KeyError:
            recorded_logs.user_system_log.error("while handling")


def test_a_trade_event_without_a_trade_adds_nothing(sink_env, messages):
    sink = make_sink(sink_env, False)
    sink.trade_add(types.SimpleNamespace(trade=None))
    sink.trade_add(types.SimpleNamespace())
    assert messages.calls == [] and sink.trade_log == []


def test_recorded_values_are_published_once_and_replaced(sink_env, messages):
    sink = make_sink(sink_env)
    kept = sink_env.record_dict
    sink.output_record(None)
    assert messages.calls == [] and sink_env.record_dict is kept
    kept["x"] = 1
    sink.output_record(None)
    assert messages.calls == [("in_log", "info", {"x": 1}, {"type": "RECORD"})]
    assert messages.calls[0][2] is kept and sink_env.record_dict == {} and sink_env.record_dict is not kept


class Profiler(object):
    def __init__(self, text):
        self.text = text

    def print_stats(self, stream):
        stream.write(self.text)


@pytest.mark.parametrize("report, published", [("  line one\nline two \n\n", "  line one\nline two"), ("", "")])
def test_profiler_text_goes_to_the_user_log(sink_env, messages, report, published):
    sink_env.profile_deco = Profiler(report)
    make_sink(sink_env).output_profile(None)
    assert messages.calls == [("log", "info", published, {})]


def test_profiler_error_passes_through_the_scratch_folder(sink_env, messages, monkeypatch):
    from quorvel.mod.talvo import kafka_sink
    exits = []

    class Scratch(object):
        def __enter__(self):
            return "folder"

        def __exit__(self, *exc):
            exits.append(exc[0])
            return False

    monkeypatch.setattr(kafka_sink, "TempDir", Scratch)
    sink_env.profile_deco = types.SimpleNamespace(print_stats=lambda stream: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        make_sink(sink_env).output_profile(None)
    assert exits == [ZeroDivisionError] and messages.calls == []


@pytest.mark.parametrize("fails, swallows, published, exited", [
    (False, False, [("log", "info", "report", {})], [(None, None, None)]),
    (True, True, [], [ZeroDivisionError]),
])
def test_profiler_runs_inside_the_scratch_folder_as_a_with_block(sink_env, messages, monkeypatch,
                                                                  fails, swallows, published, exited):
    from quorvel.mod.talvo import kafka_sink
    exits = []

    class Scratch(object):
        def __enter__(self):
            exits.append("entered")
            return "folder"

        def __exit__(self, *exc):
            exits.append(exc if exc[0] is None else exc[0])
            return swallows

    def print_stats(stream):
        if fails:
            1 / 0
        stream.write("report")

    monkeypatch.setattr(kafka_sink, "TempDir", Scratch)
    sink_env.profile_deco = types.SimpleNamespace(print_stats=print_stats)
    assert make_sink(sink_env).output_profile(None) is None
    assert exits == ["entered"] + exited and messages.calls == published


def test_system_init_takes_the_calendar_length(sink_env):
    sink_env.config.base.trading_calendar = list(DAYS)
    sink = make_sink(sink_env)
    sink.system_init(None)
    assert sink._trading_length == 3


class ListItems(dict):
    """A mapping of the caller's own whose items come as lists, not tuples."""

    def items(self):
        return [list(pair) for pair in super().items()]


def test_accounts_and_holdings_whose_items_are_lists_are_read_as_pairs(sink_env):
    account = sink_env.portfolio.accounts["STOCK"]
    holding = types.SimpleNamespace(output_json=lambda: [{"asset_code": "600000.SH", "pos_amount": 100}],
                                    market_value=1000.0)
    account._positions = ListItems({"600000.SH": holding})
    sink_env.portfolio._accounts = ListItems(sink_env.portfolio._accounts)
    data = make_sink(sink_env).get_backtest_data()
    assert data["positions"] == {"600000.SH": [{"asset_code": "600000.SH", "pos_amount": 100}]}
