"""The helpers for calls into the host, driven through the probe module."""
import json
import math
import struct
import sys
import threading
import time
import weakref

import numpy
import pytest

import _qv_probe as probe


class Unhashable:
    __hash__ = None


def test_a_status_passes_through_and_a_failure_raises_the_hosts_error():
    target = {}
    assert probe.set_item_status(target, "k", 1) == 0 and target == {"k": 1}
    with pytest.raises(TypeError, match="unhashable"):
        probe.set_item_status(target, [], 1)
    with pytest.raises(TypeError, match="does not support item assignment"):
        probe.set_item_status((), 0, 1)


class Truth:
    def __init__(self, answer):
        self.answer = answer

    def __bool__(self):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


@pytest.mark.parametrize("value, expected", [(Truth(True), 1), (Truth(False), 0), ([], 0), ([0], 1)])
def test_a_status_keeps_its_value(value, expected):
    assert probe.truth_status(value) == expected


def test_a_status_of_a_size_is_a_size_and_its_failure_raises():
    assert probe.size_status(list(range(5))) == 5
    with pytest.raises(TypeError, match="has no len"):
        probe.size_status(3)
    error = KeyError("kept")
    with pytest.raises(KeyError) as caught:
        probe.truth_status(Truth(error))
    assert caught.value is error


class Taker:
    def take(self, first, second=None, *, third="t"):
        return ("class", first, second, third)


class OverridingTaker(Taker):
    def take(self, first, second="default"):
        return ("subclass", first, second)


def test_keywords_reach_the_method_by_name():
    taker = Taker()
    assert probe.take_with_keyword(taker, 1, 2) == ("class", 1, 2, "t")
    assert probe.take_by_keywords(taker, 1, 2) == ("class", 1, 2, "t")
    assert probe.take_positional(taker, 1) == ("class", 1, None, "t")
    assert probe.take_by_keywords(OverridingTaker(), "a", "b") == ("subclass", "a", "b")


def test_keywords_find_the_method_as_the_host_does():
    taker = Taker()
    taker.take = lambda first, second: ("instance", first, second)
    assert probe.take_with_keyword(taker, 1, 2) == ("instance", 1, 2)
    assert probe.take_positional(OverridingTaker(), 1) == ("subclass", 1, "default")


def test_keywords_fail_with_the_hosts_texts():
    class Positional:
        def take(self, first, /, second):
            return first, second

        def narrow(self, first):
            return first

    with pytest.raises(TypeError, match=r"take\(\) got some positional-only arguments passed as keyword"):
        probe.take_by_keywords(Positional(), 1, 2)
    assert probe.take_with_keyword(Positional(), 1, 2) == (1, 2)
    with pytest.raises(TypeError, match=r"narrow\(\) got an unexpected keyword argument 'second'"):
        probe.named_with_keyword(Positional(), "narrow", 1, 2)
    with pytest.raises(AttributeError, match="missing"):
        probe.named_with_keyword(Positional(), "missing", 1, 2)


def test_keywords_of_a_method_named_at_run_time_and_of_a_plain_call():
    log = []

    class Logger:
        def warning(self, text, second):
            log.append((text, second))

    probe.named_with_keyword(Logger(), "warning", "x", 7)
    assert log == [("x", 7)]
    assert probe.call_with_keyword(lambda first, second: (first, second), 1, 2) == (1, 2)
    assert probe.call_with_keyword(lambda *args, **kwargs: (args, kwargs), 1, 2) == ((1,), {"second": 2})
    with pytest.raises(TypeError, match="unexpected keyword argument 'second'"):
        probe.call_with_keyword(lambda first, other: None, 1, 2)


def test_a_kept_object_is_made_once_and_handed_out_for_the_process():
    made = []

    def make():
        made.append(object())
        return made[-1]

    first = probe.kept_once(make)
    assert made == [first]
    assert probe.kept_once(lambda: pytest.fail("made a second time")) is first
    before = sys.getrefcount(first)
    for _ in range(100):
        probe.kept_once(make)
    assert sys.getrefcount(first) == before and made == [first]


def test_threads_racing_to_a_kept_object_make_it_once():
    made = []
    start = threading.Barrier(4)

    def make():
        time.sleep(0.05)  # lets the other threads reach the site meanwhile
        made.append(object())
        return made[-1]

    got = []

    def take():
        start.wait(timeout=10)
        got.append(probe.kept_raced(make))

    threads = [threading.Thread(target=take) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=10)
        assert not thread.is_alive()
    assert len(made) == 1 and got == made * 4


# The first reader lets the GIL go while it makes the value (an import whose body sleeps, a maker that sleeps);
# the others reach the same site meanwhile. Run in a fresh interpreter, where the site has never been reached,
# so a reader that waits holding the GIL ends in the subprocess's timeout instead of hanging the suite.
RACED_FIRST_READS = {
    "qv::global importing its module": ("probe.global_of_late_import()", 7, 0),
    "qv::made_for_process": ("probe.made_length(make)", 3, 1),
}

RACE = """
import json, sys, threading, time
sys.path.insert(0, {folder!r})
import _qv_probe as probe

made = []
def make():
    time.sleep(0.2)
    made.append(1)
    return "abc"

start = threading.Barrier(6)
got = []
def read():
    start.wait()
    got.append({read})

threads = [threading.Thread(target=read) for _ in range(6)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps({{"got": got, "made": len(made)}}))
"""


@pytest.mark.parametrize("read, value, makes", RACED_FIRST_READS.values(), ids=RACED_FIRST_READS.keys())
def test_threads_reaching_a_site_first_at_once_all_get_its_value(run_python, tmp_path, read, value, makes):
    (tmp_path / "_qv_late_import.py").write_text("import time\ntime.sleep(0.2)\nvalue = 7\n")
    result = run_python(RACE.format(folder=str(tmp_path), read=read))
    assert json.loads(result.stdout) == {"got": [value] * 6, "made": makes}


class Base:
    plain = "base"

    @property
    def computed(self):
        raise AssertionError("a lookup on the type calls no descriptor")


class Derived(Base):
    plain = "derived"


def test_a_type_lookup_follows_the_mro_without_calling_descriptors():
    assert probe.type_lookup(Derived, "plain") == "derived"
    assert probe.type_lookup(Derived, "computed") is Base.__dict__["computed"]
    assert probe.type_lookup(Derived, "__init__") is object.__init__
    assert probe.type_lookup(Derived, "nowhere") is None
    instance = Derived()
    instance.only_here = 1
    assert probe.type_lookup(Derived, "only_here") is None
    Base.late = "seen"
    try:
        assert probe.type_lookup(Derived, "late") == "seen"
    finally:
        del Base.late
    assert probe.type_lookup(Derived, "late") is None


@pytest.mark.parametrize("value, sign", [(0, 0), (7, 1), (-7, -1), (2**100, 1), (-(2**100), -1), (True, 1), (False, 0)])
def test_the_sign_of_an_int_is_read_from_the_int(value, sign):
    assert probe.long_sign(value) == sign


def named_function(value):
    return value


@pytest.mark.parametrize("callable_", [named_function, Derived, len, dict.fromkeys])
def test_a_callable_is_named_as_the_hosts_own_call_errors_name_it(callable_):
    with pytest.raises(TypeError) as caught:
        callable_(value=1, **{"value": 2})
    assert str(caught.value) == probe.function_text(callable_) + " got multiple values for keyword argument 'value'"


class Failing:
    @property
    def broken(self):
        raise ValueError("broken property")


def test_an_optional_attribute_is_found_missed_or_fails_as_getattr_does():
    assert probe.optional_attr(Derived(), "plain", "fallback") == "derived"
    assert probe.optional_attr(Derived(), "nowhere", "fallback") == "fallback"
    with pytest.raises(ValueError, match="broken property"):
        probe.optional_attr(Failing(), "broken", "fallback")


class Raising:
    """Raises, when its attribute `found` is read, what it was given."""

    def __init__(self, error):
        self.error = error

    @property
    def found(self):
        raise self.error


@pytest.mark.parametrize("obj, name", [(Derived(), "plain"), (Derived(), "nowhere"), (7, "real"), (None, "x"),
                                       (Raising(AttributeError("hidden")), "found")])
def test_has_attr_answers_as_hasattr(obj, name):
    assert probe.has_attr(obj, name) is hasattr(obj, name)


@pytest.mark.parametrize("error", [ValueError("broken"), KeyboardInterrupt(), SystemExit(2), MemoryError()],
                         ids=repr)
def test_has_attr_raises_every_error_of_the_lookup_but_a_missing_attribute(error):
    with pytest.raises(type(error)) as raised:
        probe.has_attr(Raising(error), "found")
    assert raised.value is error


class Slotted:
    __slots__ = ("a",)


def test_an_instances_dictionary_is_read_from_its_slot():
    instance = Derived()
    instance.only_here = 1
    assert probe.instance_dict(instance) is instance.__dict__
    assert probe.instance_dict(Slotted()) is None
    assert probe.instance_dict(7) is None


def test_a_presized_dict_is_an_ordinary_empty_dict():
    made = probe.presized_dict(100, ["b", "a"])
    assert type(made) is dict and list(made) == ["b", "a"]
    assert probe.presized_dict(0, []) == {}


@pytest.mark.parametrize("text, size", [(b"abcdef", 3), (b"abc", 3), (b"", 0), (b"abc", 0)])
def test_bytes_cut_in_place_keep_their_prefix(text, size):
    assert probe.resized_bytes(text, size) == text[:size]


def test_bytes_grown_in_place_keep_their_prefix():
    grown = probe.resized_bytes(b"abc", 1000)
    assert len(grown) == 1000 and grown[:3] == b"abc"


@pytest.mark.parametrize("cls", [float, numpy.float64])
@pytest.mark.parametrize("value", [0.0, -0.0, 1.5, -2.0 ** 0.5, 1e308, 5e-324, math.inf, -math.inf, math.nan])
def test_a_float_made_in_place_is_the_one_its_type_makes(cls, value):
    made = probe.new_float(cls, value)
    expected = cls(value)
    assert type(made) is cls and made is not probe.new_float(cls, value)
    assert struct.pack("<d", made) == struct.pack("<d", expected)
    assert repr(made) == repr(expected) and (made == expected or math.isnan(value))
    assert sys.getrefcount(made) == 2  # this name and the call's argument: the helper holds none


@pytest.mark.parametrize("kind, error, text", [
    ("runtime", RuntimeError, "runtime trouble"),
    ("range", IndexError, "out of range"),
    ("value", ValueError, "bad value"),
    ("python", KeyError, "'python key'"),
])
def test_a_cxx_exception_becomes_the_hosts_error_as_pybind11_maps_it(kind, error, text):
    value = probe.error_of(kind)
    assert type(value) is error and str(value) == text


class Manager:
    def __init__(self, swallow=False):
        self.swallow = swallow
        self.calls = []

    def __enter__(self):
        self.calls.append("enter")
        return self

    def __exit__(self, kind, value, trace):
        self.calls.append((kind, value))
        return self.swallow


def python_with(manager, body):
    with manager:
        return body()


@pytest.mark.parametrize("swallow", [False, True])
def test_a_with_block_hands_a_python_error_to_exit_as_the_host_does(swallow):
    error = ZeroDivisionError("inside")

    def body():
        raise error

    ours, theirs = Manager(swallow), Manager(swallow)
    results = []
    for manager, run in ((ours, probe.with_context), (theirs, python_with)):
        try:
            results.append(run(manager, body))
        except ZeroDivisionError as caught:
            assert caught is error
            results.append("raised")
    assert results == ([None, None] if swallow else ["raised", "raised"])
    assert ours.calls == theirs.calls == ["enter", (ZeroDivisionError, error)]


def test_a_with_block_returns_the_bodys_value_and_exits_clean():
    manager = Manager()
    assert probe.with_context(manager, lambda: 5) == 5
    assert manager.calls == ["enter", (None, None)]


@pytest.mark.parametrize("kind, error", [("runtime", RuntimeError), ("value", ValueError)])
@pytest.mark.parametrize("swallow", [False, True])
def test_a_cxx_exception_in_a_with_block_still_leaves_through_exit(kind, error, swallow):
    # The manager is released; the C++ error is not the host's yet, so __exit__
    # is told of none and cannot swallow it.
    manager = Manager(swallow)
    with pytest.raises(error):
        probe.with_context(manager, lambda: "done", kind)
    assert manager.calls == ["enter", (None, None)]


def test_a_python_error_from_cxx_in_a_with_block_can_be_swallowed():
    manager = Manager(swallow=True)
    assert probe.with_context(manager, lambda: "done", "python") is None
    assert [call if call == "enter" else call[0] for call in manager.calls] == ["enter", KeyError]


class Opened(Manager):
    """A manager whose `as` value is not the manager itself."""

    def __enter__(self):
        super().__enter__()
        return ("opened", self)


def python_with_as(manager, body):
    with manager as entered:
        return body(entered)


@pytest.mark.parametrize("outcome", ["value", "error", "swallowed"])
def test_a_with_block_hands_the_body_what_enter_answered(outcome):
    error = LookupError("inside")

    def body(entered):
        seen.append(entered)
        if outcome != "value":
            raise error
        return "read"

    results = []
    for run in (probe.with_context_as, python_with_as):
        seen, manager = [], Opened(swallow=outcome == "swallowed")
        try:
            results.append(run(manager, body))
        except LookupError as caught:
            assert caught is error
            results.append("raised")
        assert seen == [("opened", manager)]
        assert manager.calls == ["enter", (None, None) if outcome == "value" else (LookupError, error)]
    assert results[0] == results[1] == {"value": "read", "error": "raised", "swallowed": None}[outcome]


def test_an_error_of_enter_leaves_before_the_body_and_exit():
    class Refusing(Manager):
        def __enter__(self):
            raise PermissionError("no")

    manager = Refusing()
    with pytest.raises(PermissionError):
        probe.with_context(manager, lambda: pytest.fail("body ran"))
    assert manager.calls == []


def test_raise_from_chains_the_caught_error_as_its_cause():
    cause = KeyError("first")

    def body():
        raise cause

    with pytest.raises(OSError, match="wrapped") as caught:
        probe.raise_from(body, "wrapped")
    assert type(caught.value) is OSError
    assert caught.value.__cause__ is cause and caught.value.__suppress_context__


def test_an_error_raised_while_handling_is_chained_and_the_handled_one_restored():
    handled = KeyError("handled")
    with pytest.raises(ValueError, match="new") as caught:
        probe.raise_while_handling(handled, "new")
    assert caught.value.__context__ is handled
    try:
        raise LookupError("outer")
    except LookupError as outer:
        with pytest.raises(ValueError):
            probe.raise_while_handling(handled, "again")
        assert sys.exc_info()[1] is outer


def test_a_walk_counts_its_levels_against_the_recursion_limit():
    value = []
    for _ in range(50):
        value = [value]
    assert probe.nested_depth(value) == 51
    looped = []
    looped.append(looped)
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded while measuring a nested list"):
        probe.nested_depth(looped)


def test_the_weak_reference_type_is_the_hosts_own():
    class Referenced:
        pass

    class OwnRef(weakref.ref):
        pass

    target = Referenced()
    kind = probe.weakref_type()
    assert kind is weakref.ref and type(weakref.ref(target)) is kind
    assert type(OwnRef(target)) is not kind and type(weakref.proxy(target)) is not kind


# ---- which errors are ordinary ---------------------------------------------------------------------------------


class OwnError(ValueError):
    """What a value's own method raises."""


ORDINARY = [OwnError("own"), OSError(5, "I/O error"), StopIteration(), RecursionError("deep")]
PASSED_ON = [KeyboardInterrupt(), SystemExit(2), MemoryError(), type("LowMemory", (MemoryError,), {})(),
             GeneratorExit()]
CATCHES = {"caught": probe.ordinary_caught, "pending": probe.ordinary_pending}


def raising(error):
    def body():
        raise error
    return body


@pytest.mark.parametrize("catch", CATCHES.values(), ids=CATCHES.keys())
@pytest.mark.parametrize("error", ORDINARY, ids=repr)
def test_an_ordinary_error_is_caught(catch, error):
    assert catch(raising(error)) is error
    assert catch(lambda: "value") == "value"


@pytest.mark.parametrize("catch", CATCHES.values(), ids=CATCHES.keys())
@pytest.mark.parametrize("error", PASSED_ON, ids=repr)
def test_an_interrupt_an_exit_or_a_memory_error_goes_on(catch, error):
    with pytest.raises(BaseException) as raised:
        catch(raising(error))
    assert raised.value is error


@pytest.mark.parametrize("kind, passes", [("runtime", None), ("value", None), ("python", None),
                                          ("memory", MemoryError), ("unknown", None)])
def test_a_cxx_exception_counts_as_the_hosts_error_it_stands_for(kind, passes):
    if passes is None:
        assert probe.ordinary_passed_on(lambda: None, kind) == "caught"
    else:
        with pytest.raises(passes):
            probe.ordinary_passed_on(lambda: None, kind)


@pytest.mark.parametrize("error", ORDINARY + PASSED_ON, ids=repr)
def test_a_host_error_is_passed_on_unless_ordinary(error):
    if error in ORDINARY:
        assert probe.ordinary_passed_on(raising(error)) == "caught"
    else:
        with pytest.raises(BaseException) as raised:
            probe.ordinary_passed_on(raising(error))
        assert raised.value is error
