"""quorvel.mod.talvo.utils.recorder: the run loggers `in_log` and `log`, LogEncoder and logtime_support."""
import datetime
import json
import traceback

import pytest

from quorvel.mod.talvo.utils import recorder
from quorvel.mod.talvo.utils.recorder import BacktestLog, Log, LogEncoder, ShowLog, logtime_support

NOTICE = "日志条数超过限制,以下日志省略"
KEY_FAILED = "回测标示编码失败！"


@pytest.fixture
def logs(recorded_logs):
    """The engine's recording loggers (emptied), for reading what the run loggers wrote."""
    return recorded_logs


def written(logs, level=None):
    return logs.user_normal_log.messages(level)


def raise_and_log(method, *args, exc=ValueError("boom")):
    """Calls `method` inside an exception handler, as its callers do."""
    try:
        raise exc
    except type(exc):
        method(*args)


# ---- module surface ---------------------------------------------------------------------------

def test_module_objects_in_order():
    names = [n for n in vars(recorder) if not n.startswith("__")]
    assert names[-7:] == ["LogEncoder", "logtime_support", "Log", "BacktestLog", "ShowLog", "in_log", "log"]
    assert recorder.__all__ == ["in_log", "log"]
    assert type(recorder.in_log) is BacktestLog and type(recorder.log) is ShowLog


def test_classes_and_their_constants():
    assert Log.__bases__ == (object,) and BacktestLog.__bases__ == (Log,) and ShowLog.__bases__ == (Log,)
    assert LogEncoder.__bases__ == (json.JSONEncoder,) and LogEncoder.__doc__ is None
    assert Log.__doc__ == "记录数据，送入消息中间件\n    "
    assert BacktestLog.__doc__ == "记录内部计算用的日志信息\n    "
    assert ShowLog.__doc__ == "记录外部展示用的日志信息\n    "
    assert Log.topic == "Log" and Log.has_error is False and Log.LOG_LIMIT_NUM == 10000
    assert Log.LIMIT_MSG == {"ALL": 0, "INFO": 1, "WARN": 2, "ERROR": 3}
    assert not hasattr(BacktestLog, "warn")


@pytest.mark.parametrize("logger", [Log(), ShowLog()])
def test_initial_state(logger):
    assert logger.key == b"" and logger.limited == 0 and logger.log_num == 0 and logger.is_limit is True


def test_initial_state_of_the_run_loggers(run_python):
    # The module's loggers live as long as the process and other tests' runs write through them: a fresh
    # interpreter shows them as the import leaves them.
    shown = run_python("from quorvel.mod.talvo.utils import recorder\n"
                       "for logger in (recorder.in_log, recorder.log):\n"
                       "    print(logger.key, logger.limited, logger.log_num, logger.is_limit)\n").stdout
    assert shown.splitlines() == ["b'' 0 0 True", "b'' 0 0 True"]


def test_logging_methods_look_like_python_methods():
    for cls, name in [(BacktestLog, "info"), (BacktestLog, "error"), (ShowLog, "info"), (ShowLog, "warn"),
                      (ShowLog, "error")]:
        method = vars(cls)[name]
        assert method.__name__ == name and method.__qualname__ == "{}.{}".format(cls.__name__, name)
        assert method.__module__ == "quorvel.mod.talvo.utils.recorder"
        assert method.__wrapped__ is not None
    logger = ShowLog()
    assert logger.info.__self__ is logger


def test_base_logging_methods_are_abstract():
    with pytest.raises(NotImplementedError, match="^log.info$"):
        Log().info("m", 1, type="TRADE")
    with pytest.raises(NotImplementedError, match="^log.error$"):
        Log().error("m")


# ---- the user log: text, levels, cap ------------------------------------------------------------

def test_positional_arguments_are_joined_as_text(logs):
    log = ShowLog()
    log.info("price", 10.5, None, type="TRADE")
    log.info()
    log.warn("a", ["b"])
    assert written(logs, "info") == ["price 10.5 None", ""]
    assert written(logs, "warn") == ["a ['b']"]
    assert all(r.args == () and r.kwargs == {} for r in logs.user_normal_log.records)


LEVEL_CASES = [
    # set_limited value -> levels still written
    ("info", {"info", "warn", "error"}),
    ("WARN", {"warn", "error"}),
    ("Warn", {"warn", "error"}),
    ("ERROR", {"error"}),
    ("error", {"error"}),
]


@pytest.mark.parametrize("value, kept", LEVEL_CASES)
def test_level_filter(logs, value, kept):
    log = ShowLog()
    log.set_limited(value)
    log.info("i")
    log.warn("w")
    with pytest.raises(KeyError):  # errors pass every filter these words set
        raise_and_log(log.error, "e", exc=KeyError("k"))
    written_levels = {r.level.lower().replace("warning", "warn") for r in logs.user_normal_log.records}
    assert written_levels == kept
    assert log.log_num == (1 if "info" in kept else 0)  # dropped info calls are not counted


@pytest.mark.parametrize("value", ["ALL", "all", "debug", ""])
def test_other_level_words_leave_the_filter_where_it_was(value):
    log = ShowLog()
    log.set_limited("ERROR")
    log.set_limited(value, is_limit=False)
    assert log.limited == 3 and log.is_limit is False


def test_set_limited_with_a_value_without_lower_changes_nothing():
    log = ShowLog()
    with pytest.raises(AttributeError):
        log.set_limited(3, is_limit=False)
    assert log.limited == 0 and log.is_limit is True


def test_info_cap_writes_a_notice_once_then_drops(logs):
    log = ShowLog()
    log.LOG_LIMIT_NUM = 3  # read through the instance
    for i in range(6):
        log.info(i)
    assert written(logs) == ["0", "1", "2", NOTICE]
    assert log.log_num == 4
    log.warn("w")  # warnings are not capped
    assert written(logs)[-1] == "w"
    log.set_key(b"")  # a new key restarts the count
    log.info("again")
    assert written(logs)[-1] == "again" and log.log_num == 1


def test_default_cap_is_ten_thousand_lines(logs):
    log = ShowLog()
    for i in range(10002):
        log.info(i)
    lines = written(logs)
    assert len(lines) == 10001 and lines[9999] == "9999" and lines[10000] == NOTICE


def test_cap_switched_off_writes_everything_and_stops_counting(logs):
    log = ShowLog()
    log.LOG_LIMIT_NUM = 1
    log.info("a")
    log.set_limited("info", is_limit=False)
    for i in range(3):
        log.info(i)
    assert written(logs) == ["a", "0", "1", "2"] and log.log_num == 1


def test_calls_while_keyed_are_counted_but_not_written(logs):
    log = ShowLog()
    log.set_key("run-1")
    log.info("a")
    log.warn("b")
    assert written(logs) == [] and log.log_num == 1


# ---- keys ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("key, stored", [("run-1", b"run-1"), ("回测", "回测".encode("utf-8")), (b"\xff", b"\xff"),
                                         ("", b"")])
def test_set_key_stores_bytes(key, stored):
    log = ShowLog()
    log.log_num, log.is_limit = 7, False
    log.set_key(key)
    assert log.key == stored and log.log_num == 0 and log.is_limit is True


@pytest.mark.parametrize("key", [None, 5, "\ud800"])
def test_unencodable_key_is_refused(logs, key):
    log = ShowLog()
    log.set_key("old")
    log.log_num, log.is_limit = 7, False
    with pytest.raises(Exception) as caught:
        log.set_key(key)
    assert type(caught.value) is Exception and caught.value.args == (KEY_FAILED,)
    assert logs.system_log.messages("error") == [KEY_FAILED]
    assert log.key == b"old" and log.log_num == 0 and log.is_limit is True


class KeyEncodingStopped(str):
    """A key whose encoding is stopped by `error`."""

    def encode(self, *args):
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2), MemoryError()], ids=repr)
def test_an_interrupt_of_the_key_encoding_is_no_refusal(logs, error):
    key = KeyEncodingStopped("run")
    key.error = error
    log = ShowLog()
    with pytest.raises(BaseException) as caught:
        log.set_key(key)
    assert caught.value is error and logs.system_log.messages("error") == []


def test_keyed_loggers_write_nothing_and_refuse_a_log_file(logs, tmp_path):
    in_log, log = BacktestLog(), ShowLog()
    for each in (in_log, log):
        each.set_key("run")
        each.info("hidden")
        assert each.set_tofile(str(tmp_path / "f.log")) is False
    assert written(logs) == []
    in_log.set_key("")
    in_log.info("shown")
    assert written(logs) == ["shown"]


def test_set_tofile_hands_the_user_log_to_log_tofile(logs, tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(recorder, "log_tofile", lambda logger, filename: calls.append((logger, filename)) or "ok")
    assert ShowLog().set_tofile("run.log") == "ok"
    assert calls == [(recorder.user_normal_log, "run.log")]


# ---- errors -------------------------------------------------------------------------------------

def test_user_log_error_writes_then_reraises_the_handled_exception(logs):
    log = ShowLog()
    original = ValueError("bad input")
    with pytest.raises(ValueError) as caught:
        raise_and_log(log.error, "failed:", 3, exc=original)
    assert caught.value is original
    frames = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert "raise_and_log" in frames  # the original traceback is kept
    assert written(logs, "error") == ["failed: 3"]


def test_user_log_error_outside_a_handler_raises_runtime_error(logs):
    with pytest.raises(RuntimeError, match="^No active exception to reraise$"):
        ShowLog().error("lonely")
    assert written(logs, "error") == ["lonely"]


def test_internal_log_error_without_key_writes_and_returns(logs):
    in_log = BacktestLog()
    assert raise_and_log(in_log.error, "note") is None
    assert in_log.error("outside") is None
    assert written(logs, "error") == ["note", "outside"]


@pytest.mark.parametrize("cls", [BacktestLog, ShowLog])
def test_keyed_error_reraises_once_per_run(logs, cls):
    logger = cls()
    logger.set_key("run-1")
    with pytest.raises(ValueError):
        raise_and_log(logger.error, "first")
    assert logger.has_error is True and "has_error" in vars(logger)
    raise_and_log(logger.error, "second")  # silenced for the rest of this run
    assert logger.error("outside a handler") is None
    # A new run starts with a clean slate: its first error is raised again.
    logger.set_key("run-2")
    assert logger.has_error is False
    with pytest.raises(KeyError):
        raise_and_log(logger.error, "next run", exc=KeyError("k"))
    assert written(logs) == []


def test_keyed_error_outside_a_handler_raises_runtime_error_once():
    in_log = BacktestLog()
    in_log.set_key("run")
    with pytest.raises(RuntimeError, match="^No active exception to reraise$"):
        in_log.error("x")
    assert in_log.error("x") is None


def test_filtered_error_does_nothing(logs):
    log = ShowLog()
    log.limited = 4
    assert log.error("x") is None and written(logs) == []


# ---- internal log ----------------------------------------------------------------------------

def test_internal_log_passes_the_message_object_unchanged(logs):
    record = {"order_book_id": "000001.XSHE", "amount": 100}
    assert BacktestLog().info(record, "extra", type="TRADE") is None
    (entry,) = logs.user_normal_log.records
    assert entry.message is record and entry.args == () and entry.kwargs == {}


def test_loggers_read_the_engine_logger_at_each_call(logs, monkeypatch):
    from tvquant.utils.logger import RecordingLogger
    replacement = RecordingLogger("replacement")
    monkeypatch.setattr(recorder, "user_normal_log", replacement)
    monkeypatch.setattr(recorder.log, "log_num", recorder.log.log_num)  # put back afterwards: the logger is the process's
    recorder.log.info("x")
    assert replacement.messages() == ["x"] and written(logs) == []


# ---- logtime_support ------------------------------------------------------------------------------

def recording(field):
    seen = []

    @logtime_support(field)
    def target(*args, **kwargs):
        """target doc"""
        seen.append((args, kwargs))
        return "ignored"

    return target, seen


def test_logtime_support_adds_the_engine_time(make_env):
    env = make_env(current_dt="2024-01-03 09:31")
    env.calendar_dt = datetime.datetime(2024, 1, 3, 9, 31)
    env.trading_dt = datetime.datetime(2024, 1, 4, 9, 31)
    for field, expected in [("calendar_dt", env.calendar_dt), ("trading_dt", env.trading_dt),
                            ("no_such_field", None)]:
        target, seen = recording(field)
        assert target(1, type="TRADE") is None
        assert seen == [((1,), {"type": "TRADE", "datetime": expected})]


def test_logtime_support_keeps_a_given_datetime_and_the_callers_keywords(make_env):
    make_env()
    target, seen = recording("calendar_dt")
    given = {"datetime": "mine"}
    target(**given)
    assert seen == [((), {"datetime": "mine"})] and given == {"datetime": "mine"}
    assert target.__name__ == "target" and target.__doc__ == "target doc"


def test_logtime_support_outside_a_run_gives_none(monkeypatch):
    class NoRun:
        _env = None
    monkeypatch.setattr(recorder, "Environment", NoRun)
    target, seen = recording("calendar_dt")
    target()
    assert seen == [((), {"datetime": None})]



def test_logtime_support_lets_a_failing_engine_time_through(monkeypatch):
    # Only a missing time counts as none; a time that fails to be read is the caller's error.
    class Run:
        @property
        def calendar_dt(self):
            raise RuntimeError("clock broken")

        @property
        def trading_dt(self):
            raise AttributeError("trading_dt")

    class Current:
        _env = Run()
    monkeypatch.setattr(recorder, "Environment", Current)
    target, seen = recording("calendar_dt")
    with pytest.raises(RuntimeError, match="clock broken"):
        target()
    assert seen == []
    target, seen = recording("trading_dt")
    target()
    assert seen == [((), {"datetime": None})]

# ---- LogEncoder ---------------------------------------------------------------------------------

def test_log_encoder_writes_unserialisable_values_as_text():
    class Thing:
        def __str__(self):
            return "thing"
    record = {"date": datetime.date(2020, 1, 2), "when": datetime.datetime(2020, 1, 2, 9, 30), "obj": Thing(),
              "n": 1.5, "s": "x", "l": [1, None]}
    assert json.loads(json.dumps(record, cls=LogEncoder)) == {
        "date": "2020-01-02", "when": "2020-01-02 09:30:00", "obj": "thing", "n": 1.5, "s": "x", "l": [1, None]}
    assert LogEncoder().default("text") == "text"


class ClassLookupFails:
    """The standard encoder names the object's class in its refusal; reading it raises `error` here."""

    def __init__(self, error):
        self.error = error

    @property
    def __class__(self):
        raise self.error

    def __str__(self):
        return "shown as text"


@pytest.mark.parametrize("error, passes", [
    (KeyboardInterrupt(), True), (SystemExit(2), True), (MemoryError(), True),
    (ValueError("the value's own"), False), (AttributeError("no class"), False),
], ids=repr)
def test_log_encoder_passes_an_interrupt_on_and_writes_any_other_refusal_as_text(error, passes):
    if passes:
        with pytest.raises(BaseException) as caught:
            json.dumps({"obj": ClassLookupFails(error)}, cls=LogEncoder)
        assert caught.value is error
    else:
        assert json.dumps({"obj": ClassLookupFails(error)}, cls=LogEncoder) == '{"obj": "shown as text"}'
