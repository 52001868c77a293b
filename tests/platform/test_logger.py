import pytest

from quorvel.utils import logger as broker_logger
from tvquant.utils.logger import LOGGERS, RecordingLogger, log_tofile

ENGINE_LOGGERS = ["system_log", "user_system_log", "basic_system_log", "user_log", "user_normal_log"]


@pytest.mark.parametrize("name", ENGINE_LOGGERS)
def test_every_engine_logger_records_its_calls(recorded_logs, name):
    logger = getattr(recorded_logs, name)
    assert logger in LOGGERS
    logger.info("order_success", {"status": 1}, extra={"params": {"x": 1}})
    record = logger.records[-1]
    assert record.level == "INFO"
    assert record.message == "order_success"
    assert record.args == ({"status": 1},)
    assert record.kwargs == {"extra": {"params": {"x": 1}}}


@pytest.mark.parametrize("method, level", [
    ("debug", "DEBUG"), ("info", "INFO"), ("warn", "WARNING"), ("warning", "WARNING"),
    ("error", "ERROR"), ("exception", "ERROR"),
])
def test_methods_record_their_level(method, level):
    logger = RecordingLogger("t")
    getattr(logger, method)("text")
    assert [(r.level, r.message) for r in logger.records] == [(level, "text")]


def test_messages_filter_by_level_with_warn_and_warning_alike():
    logger = RecordingLogger("t")
    logger.info("a")
    logger.warn("b")
    logger.warning("c")
    logger.error("d")
    assert logger.messages() == ["a", "b", "c", "d"]
    assert logger.messages("warn") == ["b", "c"] == logger.messages("WARNING")
    assert logger.messages("error") == ["d"]


def test_message_objects_are_kept_unconverted():
    logger = RecordingLogger("t")
    record = {"tradelogs": [1]}
    logger.info(record)
    assert logger.messages()[0] is record


def test_exception_keeps_the_traceback_of_the_handled_error():
    logger = RecordingLogger("t")
    try:
        raise ValueError("broken quote")
    except ValueError:
        logger.exception("fetch failed")
    exc_text = logger.records[-1].exc_text
    assert "Traceback" in exc_text and "ValueError: broken quote" in exc_text
    logger.exception("outside a handler")
    assert logger.records[-1].exc_text is None


def test_reset_forgets_records_and_undoes_replaced_methods(recorded_logs):
    logger = recorded_logs.user_log
    replaced = []
    logger.info = replaced.append
    logger.info("goes to the replacement")
    assert replaced == ["goes to the replacement"] and logger.records == []
    logger.warn("kept")
    logger.reset()
    assert logger.records == []
    logger.info("recorded again")
    assert logger.messages() == ["recorded again"]


def test_recorded_logs_fixture_starts_empty(recorded_logs):
    assert all(logger.records == [] for logger in recorded_logs.LOGGERS)
    assert all(logger.records == [] for logger in broker_logger.LOGGERS)


def test_log_tofile_appends_one_line_per_later_call(tmp_path):
    logger = RecordingLogger("t")
    logger.info("before")
    path = tmp_path / "run.log"
    assert log_tofile(logger, str(path)) == str(path)
    logger.info("first")
    logger.error("second", 2)
    lines = path.read_text(encoding="utf-8").splitlines()
    assert lines == ["[INFO] first", "[ERROR] second 2"]
    assert len(logger.records) == 3


@pytest.mark.parametrize("call, line", [
    (lambda log: log.info("step_timing", extra={"usetime": 0.25, "status": "success"}),
     "[INFO] step_timing {'usetime': 0.25, 'status': 'success'}"),
    (lambda log: log.warn("event", 7, extra={"code": "600000.SH"}), "[WARNING] event 7 {'code': '600000.SH'}"),
    (lambda log: log.info("no details", extra=None), "[INFO] no details"),
    (lambda log: log.error("other keywords", exc_info=True), "[ERROR] other keywords"),
], ids=["timing record", "arguments and extra", "extra of None", "other keywords"])
def test_log_tofile_writes_a_records_extra_on_its_line(tmp_path, call, line):
    logger = RecordingLogger("t")
    path = tmp_path / "run.log"
    log_tofile(logger, str(path))
    call(logger)
    assert path.read_text(encoding="utf-8").splitlines() == [line]


@pytest.mark.parametrize("name, methods", [
    ("system_log", ["info", "error", "debug"]),
    ("user_log", ["info", "warn", "error"]),
])
def test_broker_side_loggers_record_apart_from_the_engine_loggers(recorded_logs, name, methods):
    logger = getattr(broker_logger, name)
    for method in methods:
        getattr(logger, method)(method, extra={"k": method})
    assert [(r.message, r.kwargs) for r in logger.records] == [(m, {"extra": {"k": m}}) for m in methods]
    assert all(engine.records == [] for engine in recorded_logs.LOGGERS)
