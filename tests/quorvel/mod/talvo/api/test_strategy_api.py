"""quorvel.mod.talvo.api.strategy_api: benchmark, records, profiling and the resume-mode guards."""
import functools
import json
import sys

import pytest

from quorvel.mod.talvo.api import strategy_api
from quorvel.mod.talvo.api.strategy_api import (
    backtest_mode_noeffect, enable_profile, export_as_api, noop, record, record_json, resume_mode_noeffect,
    set_benchmark)
from quorvel.mod.talvo.utils import recorder
from tvquant.const import EXECUTION_PHASE
from tvquant.environment import Environment
from tvquant.execution_context import ExecutionContext
from tvquant.utils.exception import TVInvalidArgument, is_user_exc

NOT_A_LIST = "enable_profile 参数不是 list() 类型"
BENCHMARK = "000300.XSHG"
DEFAULT_LIST = enable_profile.__wrapped__.__defaults__[0]


@pytest.fixture
def run(make_env, make_instrument):
    """A daily back-test knowing the index BENCHMARK and the stock 000001.XSHE, benchmark 000016.XSHG."""
    def make(resume_mode=False):
        return make_env(instruments=[make_instrument(BENCHMARK, type="index"), make_instrument("000001.XSHE")],
                        benchmark="000016.XSHG", resume_mode=resume_mode)
    return make


def in_init(call, *args, **kwargs):
    with ExecutionContext(EXECUTION_PHASE.ON_INIT):
        return call(*args, **kwargs)


def profiling(env):
    extra = env.config.extra
    return extra.enable_profiler, extra.get("profiler_functions", "unset")


# ---- the module -----------------------------------------------------------------------------------------

def test_module_names_and_export_list_in_load_order():
    names = [n for n in vars(strategy_api) if not n.startswith("__")]
    assert names == ["json", "wraps", "decorate_api_exc", "EXECUTION_PHASE", "Environment", "ExecutionContext",
                     "verify_that", "log", "in_log", "export_as_api", "noop", "resume_mode_noeffect",
                     "backtest_mode_noeffect", "enable_profile", "set_benchmark", "record", "record_json"]
    assert strategy_api.__all__ == ["enable_profile", "set_benchmark", "record", "record_json"]
    assert strategy_api.log is recorder.log and strategy_api.in_log is recorder.in_log
    assert strategy_api.json is json and strategy_api.wraps is functools.wraps


def test_a_star_import_brings_the_exported_functions():
    namespace = {}
    exec("from quorvel.mod.talvo.api.strategy_api import *", namespace)
    del namespace["__builtins__"]
    assert namespace == {"enable_profile": enable_profile, "set_benchmark": set_benchmark, "record": record,
                         "record_json": record_json}


def test_functions_carry_their_own_names():
    for function in (enable_profile, set_benchmark, record, record_json):
        assert function.__name__ == function.__qualname__
    assert [f.__name__ for f in (enable_profile, set_benchmark, record, record_json)] == strategy_api.__all__
    assert enable_profile.__wrapped__.__defaults__ == ([],)


def test_export_as_api_appends_the_name_and_returns_the_engine_wrapper(monkeypatch):
    monkeypatch.setattr(strategy_api, "__all__", ["enable_profile"])
    wrapped = []
    monkeypatch.setattr(strategy_api, "decorate_api_exc", lambda func: wrapped.append(func) or "exported")

    def my_function():
        pass

    assert export_as_api(my_function) == "exported" and export_as_api(func=my_function) == "exported"
    assert wrapped == [my_function, my_function]
    assert strategy_api.__all__ == ["enable_profile", "my_function", "my_function"]


# ---- the resume-mode guards -----------------------------------------------------------------------------

def test_noop_takes_anything_and_does_nothing():
    assert noop() is None and noop(1, 2, a=3, func=None) is None


@pytest.mark.parametrize("guard, resume_mode, runs", [
    (resume_mode_noeffect, False, True),
    (resume_mode_noeffect, True, False),
    (backtest_mode_noeffect, False, False),
    (backtest_mode_noeffect, True, True),
])
def test_guards_run_the_function_by_the_runs_resume_mode(run, monkeypatch, guard, resume_mode, runs):
    env = run(resume_mode=resume_mode)
    handed_to_noop = []
    monkeypatch.setattr(strategy_api, "noop", lambda *args, **kwargs: handed_to_noop.append((args, kwargs)) or 5)
    calls = []

    def body(a, b=2):
        """body's doc"""
        calls.append((a, b))
        return "done"

    guarded = guard(body)
    assert (guarded.__name__, guarded.__doc__, guarded.__wrapped__) == ("body", "body's doc", body)
    result = guarded(1, b=3)
    if runs:
        assert (result, calls, handed_to_noop) == ("done", [(1, 3)], [])
    else:
        assert (result, calls, handed_to_noop) == (None, [], [((1,), {"b": 3})])
    # The mode is read at every call.
    env.config.base.resume_mode = not resume_mode
    assert guarded(7) == (None if runs else "done")


def test_a_skipped_call_does_not_examine_its_arguments(run):
    run(resume_mode=True)
    assert resume_mode_noeffect(lambda: 1)(1, 2, 3, x=4) is None


# ---- enable_profile -------------------------------------------------------------------------------------

def test_enable_profile_switches_profiling_on_with_the_callers_list(run):
    env = run()
    functions = ["handle_bar"]
    assert enable_profile(functions) is None
    assert env.config.extra.enable_profiler is True and env.config.extra.profiler_functions is functions

    class Functions(list):
        pass

    subclassed = Functions(["init"])
    enable_profile(func_list=subclassed)
    assert env.config.extra.profiler_functions is subclassed


def test_the_default_list_is_one_list_shared_by_every_call(run):
    env = run()
    enable_profile()
    assert env.config.extra.profiler_functions is DEFAULT_LIST and DEFAULT_LIST == []
    env.config.extra.profiler_functions = None
    enable_profile()
    assert env.config.extra.profiler_functions is DEFAULT_LIST
    assert run().config.extra.get("profiler_functions") is None  # a new run starts without it
    enable_profile()
    assert Environment.get_instance().config.extra.profiler_functions is DEFAULT_LIST


@pytest.fixture
def user_log_state(monkeypatch):
    """Puts the user log into one of its states: writing, keyed to a run, or filtered above errors."""
    def put(state):
        if state == "keyed":
            monkeypatch.setattr(recorder.log, "key", b"run-1")
            monkeypatch.setattr(recorder.log, "has_error", False)
        elif state == "filtered":
            monkeypatch.setattr(recorder.log, "limited", 4)
    return put


@pytest.mark.parametrize("state, written", [("writing", [NOT_A_LIST]), ("keyed", []), ("filtered", [])])
@pytest.mark.parametrize("value", [("handle_bar",), "handle_bar", None, {"handle_bar": 1}])
def test_a_value_that_is_not_a_list_is_logged_and_ends_in_a_type_error(run, recorded_logs, user_log_state, state,
                                                                        written, value):
    env = run()
    user_log_state(state)
    for _ in range(2):  # a keyed log raises once per run, then returns: the call fails the same way
        with pytest.raises(TypeError) as raised:
            enable_profile(value)
        assert type(raised.value) is TypeError and raised.value.args == (NOT_A_LIST,)
    assert recorded_logs.user_normal_log.messages("error") == written * 2
    assert profiling(env) == (False, "unset")


def test_the_type_error_is_the_one_handled_while_logging(run, monkeypatch):
    run()
    seen = []

    def error(*args, **kwargs):
        seen.append((args, sys.exc_info()[1]))

    monkeypatch.setattr(strategy_api, "log", type("Log", (), {"error": staticmethod(error)}))
    with pytest.raises(TypeError) as raised:
        enable_profile("x")
    assert seen == [((NOT_A_LIST,), raised.value)]
    assert sys.exc_info() == (None, None, None)


def test_the_type_error_is_chained_to_what_the_caller_handles(run):
    run()
    outer = KeyError("outer")
    try:
        raise outer
    except KeyError:
        with pytest.raises(TypeError) as raised:
            enable_profile(())
        assert sys.exc_info()[1] is outer  # the caller's handled exception is back
    assert raised.value.__context__ is outer


def test_in_a_resumed_run_enable_profile_does_nothing(run, recorded_logs):
    env = run(resume_mode=True)
    assert enable_profile() is None and enable_profile(["x"]) is None
    assert enable_profile(("x",)) is None  # not examined, nothing written
    assert profiling(env) == (False, "unset")
    assert recorded_logs.user_normal_log.records == []


# ---- set_benchmark --------------------------------------------------------------------------------------

def test_set_benchmark_in_init_sets_the_code_and_writes_the_internal_record(run, recorded_logs):
    env = run()
    assert in_init(set_benchmark, BENCHMARK) is None
    assert env.config.base.benchmark == BENCHMARK
    assert recorded_logs.user_normal_log.messages("info") == [BENCHMARK]
    in_init(set_benchmark, order_book_id="000001.XSHE")  # any known code, unchanged
    assert env.config.base.benchmark == "000001.XSHE"


def test_set_benchmark_with_an_unknown_code_changes_nothing(run, recorded_logs):
    env = run()
    with pytest.raises(TVInvalidArgument) as raised:
        in_init(set_benchmark, "000300.SH")
    assert "set_benchmark" in str(raised.value) and "order_book_id" in str(raised.value)
    assert is_user_exc(raised.value)
    assert env.config.base.benchmark == "000016.XSHG"
    assert recorded_logs.user_normal_log.records == []


@pytest.mark.parametrize("resume_mode", [False, True])
@pytest.mark.parametrize("phase", [EXECUTION_PHASE.GLOBAL, EXECUTION_PHASE.BEFORE_TRADING, EXECUTION_PHASE.ON_BAR])
def test_set_benchmark_outside_init_is_refused_by_the_engine(run, recorded_logs, phase, resume_mode):
    env = run(resume_mode=resume_mode)
    with ExecutionContext(phase), pytest.raises(RuntimeError) as raised:
        set_benchmark(BENCHMARK)
    assert str(raised.value) == "You cannot call set_benchmark in {}".format(phase)
    assert is_user_exc(raised.value)
    assert env.config.base.benchmark == "000016.XSHG" and recorded_logs.user_normal_log.records == []


def test_in_a_resumed_run_set_benchmark_in_init_does_nothing(run, recorded_logs):
    env = run(resume_mode=True)
    assert in_init(set_benchmark, BENCHMARK) is None
    assert in_init(set_benchmark, "unknown") is None  # not even checked
    assert env.config.base.benchmark == "000016.XSHG" and recorded_logs.user_normal_log.records == []


# ---- record and record_json -----------------------------------------------------------------------------

def test_record_adds_and_replaces_values(run):
    env = run()
    record(a=1)
    record(b=2)
    record(a=3)
    assert env.record_dict == {"a": 3, "b": 2} and list(env.record_dict) == ["a", "b"]


def test_the_first_record_keeps_the_calls_own_dictionary(run):
    env = run()
    empty = env.record_dict
    record()
    assert env.record_dict == {} and env.record_dict is not empty and type(env.record_dict) is dict
    values = {"a": 1}
    record(**values)
    assert env.record_dict == values and env.record_dict is not values


def test_record_outside_a_run_does_nothing():
    assert Environment._env is None
    assert record(a=1) is None


@pytest.mark.parametrize("function", [record, record_json])
def test_records_take_keywords_only(run, function):
    env = run()
    with pytest.raises(TypeError) as raised:
        function(1)
    assert str(raised.value) == "{}() takes 0 positional arguments but 1 was given".format(function.__name__)
    with pytest.raises(TypeError, match="but 2 were given"):
        function(1, 2, a=3)
    assert env.record_dict == {}


def test_record_json_records_json_texts(run):
    env = run()
    record_json(x=[1, 2], flag=True, name="ab", code="宁德", nested={"k": (1.5, None)})
    assert env.record_dict == {"x": "[1, 2]", "flag": "true", "name": '"ab"', "code": '"\\u5b81\\u5fb7"',
                               "nested": '{"k": [1.5, null]}'}
    assert list(env.record_dict) == ["x", "flag", "name", "code", "nested"]
    assert len(env.record_dict["x"]) == 6


def test_record_json_goes_through_the_exported_record(run, monkeypatch):
    run()
    calls = []
    monkeypatch.setattr(strategy_api, "record", lambda **kwargs: calls.append(kwargs))
    assert record_json(b=1, a="x") is None
    assert calls == [{"b": "1", "a": '"x"'}] and list(calls[0]) == ["b", "a"]


def test_a_value_json_cannot_encode_records_nothing(run):
    env = run()
    record(kept=1)
    with pytest.raises(TypeError, match="not JSON serializable") as raised:
        record_json(ok=1, bad={1, 2})
    assert is_user_exc(raised.value)  # through the engine's wrapper
    assert env.record_dict == {"kept": 1}
