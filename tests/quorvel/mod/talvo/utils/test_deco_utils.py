"""quorvel.mod.talvo.utils.deco_utils: retry decorators, cached-value descriptors, the global cache and copies."""
import gc
import weakref

import cachetools
import pytest

from quorvel.mod.talvo.utils import deco_utils
from quorvel.mod.talvo.utils.deco_utils import (
    activedictval, classlazyval, classttllazyval, copy_val, global_cache, lazy_property, lazyval, retry,
    retry_on_result, ttllazyval)
from tvquant.utils.logger import RecordingLogger, system_log


@pytest.fixture
def sleeps(monkeypatch):
    """time.sleep replaced by a recorder of the requested waits."""
    waits = []
    monkeypatch.setattr("time.sleep", waits.append)
    return waits


@pytest.fixture
def logger():
    return RecordingLogger("retries")


def script(*outcomes):
    """A function that plays `outcomes` in turn (exceptions are raised) and counts its calls."""
    calls = []

    def played(*args, **kwargs):
        """played doc"""
        calls.append((args, kwargs))
        outcome = outcomes[min(len(calls), len(outcomes)) - 1]
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    return played, calls


# ---- retry ------------------------------------------------------------------------------------

def test_factories_read_like_python_functions():
    assert retry.__name__ == "retry" and retry_on_result.__name__ == "retry_on_result"
    assert retry.__defaults__ == (Exception, 1, 1, 1, system_log)
    assert retry_on_result.__defaults__ == (None, 1, 1, 1, system_log)
    assert retry.__doc__ == "重试机制修饰器\n    :param delay 延迟s数\n    :param backoff 推迟延迟倍数\n    "
    assert retry_on_result.__doc__ == "重试机制修饰器by结果\n    :param delay 延迟s数\n    :param backoff 推迟延迟倍数\n    "
    assert retry().__name__ == "deco_retry" and retry_on_result(None).__name__ == "deco_retry"


@pytest.mark.parametrize("call", [
    lambda: retry(Exception, 1, 1, 1, None, 6), lambda: retry_on_result(), lambda: retry()(),
    lambda: retry()(len, len), lambda: retry_on_result(None, None, 1, 1, 1, None, 7)])
def test_wrong_argument_counts_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_wrapper_keeps_the_wrapped_metadata(sleeps):
    played, _ = script(1)
    played.marker = "kept"
    for wrapped in (retry(tries=2)(played), retry_on_result(None)(played)):
        assert wrapped.__name__ == "played" and wrapped.__doc__ == "played doc"
        assert wrapped.__wrapped__ is played and wrapped.marker == "kept"


def test_retry_default_is_one_unguarded_call(sleeps):
    played, calls = script(ValueError("x"))
    with pytest.raises(ValueError):
        retry()(played)()
    assert len(calls) == 1 and sleeps == []


RETRY_CASES = [
    # tries, delay, backoff, outcomes, expected warnings, expected sleeps, expected calls, result
    (3, 1, 2, [ValueError("x")] * 3, ["x, Retrying in 1 seconds...", "x, Retrying in 2 seconds..."], [1, 2], 3,
     ValueError),
    (3, 0.5, 3, [ValueError("")] * 3, [", Retrying in 0 seconds...", ", Retrying in 1 seconds..."], [0.5, 1.5], 3,
     ValueError),
    (4, 2.5, 1, [KeyError("a"), 7], ["'a', Retrying in 2 seconds..."], [2.5], 2, 7),
    (5, 1, 1, ["ok"], [], [], 1, "ok"),
    (0, 1, 1, [ValueError("x")], [], [], 1, ValueError),
    (-2, 1, 1, ["ok"], [], [], 1, "ok"),
]


@pytest.mark.parametrize("tries, delay, backoff, outcomes, warnings, waits, n_calls, result", RETRY_CASES)
def test_retry_attempts_warnings_and_waits(sleeps, logger, tries, delay, backoff, outcomes, warnings, waits, n_calls,
                                           result):
    played, calls = script(*outcomes)
    wrapped = retry(tries=tries, delay=delay, backoff=backoff, logger=logger)(played)
    if isinstance(result, type):
        with pytest.raises(result):
            wrapped(1, k=2)
    else:
        assert wrapped(1, k=2) == result
    assert logger.messages("warn") == warnings
    assert sleeps == waits
    assert calls == [((1,), {"k": 2})] * n_calls


@pytest.mark.parametrize("except_check, raised, retried", [
    (KeyError, ValueError("v"), False),
    ((KeyError, ValueError), ValueError("v"), True),
    ((KeyError, ValueError), KeyError("k"), True),
    (LookupError, IndexError("i"), True),
    (Exception, KeyboardInterrupt(), False),
])
def test_retry_matches_like_an_except_clause(sleeps, logger, except_check, raised, retried):
    played, calls = script(raised, "done")
    wrapped = retry(except_check, 5, logger=logger)(played)
    if retried:
        assert wrapped() == "done" and len(calls) == 2
    else:
        with pytest.raises(type(raised)):
            wrapped()
        assert len(calls) == 1 and logger.records == []


def test_retry_error_while_waiting_ends_the_call(logger):
    played, calls = script(ValueError("x"), "late")
    with pytest.raises(ValueError, match="negative"):
        retry(tries=3, delay=-1, logger=logger)(played)()  # the host refuses a negative sleep
    assert len(calls) == 1


def test_retry_default_logger_is_the_engine_system_log(sleeps, recorded_logs):
    played, _ = script(ValueError("x"), 1)
    assert retry(tries=2)(played)() == 1
    assert recorded_logs.system_log.messages("warn") == ["x, Retrying in 1 seconds..."]


def test_retry_gives_each_call_a_fresh_schedule(sleeps, logger):
    played, _ = script(ValueError("a"), 1, ValueError("b"), 2)
    wrapped = retry(tries=3, delay=1, backoff=10, logger=logger)(played)
    assert wrapped() == 1
    played_again, _ = script(ValueError("b"), 2)
    assert retry(tries=3, delay=1, backoff=10, logger=logger)(played_again)() == 2
    assert sleeps == [1, 1]


def test_retry_wrapper_binds_as_a_method(sleeps):
    class Client:
        @retry(tries=2)
        def ask(self, x):
            return (self, x)
    client = Client()
    assert client.ask(3) == (client, 3)


RESULT_CASES = [
    # except_result, except_return, tries, outcomes, expected warnings, waits, calls
    (None, None, 2, [None, 5], ["Retrying in 1 seconds..."], [1], 2),
    (None, None, 1, [None], [], [], 1),
    (0, None, 2, [0, 0], ["Retrying in 1 seconds..."], [1], 2),
    (0, None, 3, [1], [], [], 1),
    ("", None, 3, ["", "", ""], ["Retrying in 1 seconds...", "Retrying in 2 seconds..."], [1, 2], 3),
]


@pytest.mark.parametrize("except_result, except_return, tries, outcomes, warnings, waits, n_calls", RESULT_CASES)
def test_retry_on_result(sleeps, logger, except_result, except_return, tries, outcomes, warnings, waits, n_calls):
    played, calls = script(*outcomes)
    wrapped = retry_on_result(except_result, except_return, tries, 1, 2, logger)(played)
    assert wrapped() == outcomes[-1]
    assert logger.messages("warn") == warnings and sleeps == waits and len(calls) == n_calls


def test_retry_on_result_returns_the_given_replacement_object(sleeps, logger):
    replacement = {}
    played, calls = script(None)
    wrapped = retry_on_result(None, except_return=replacement, tries=2, logger=logger)(played)
    assert wrapped() is replacement and wrapped() is replacement
    assert len(calls) == 4 and len(logger.records) == 2


def test_retry_on_result_writes_whole_seconds(sleeps, logger):
    played, _ = script(None, None, 3)
    assert retry_on_result(None, tries=3, delay=0.5, backoff=3, logger=logger)(played)() == 3
    assert logger.messages() == ["Retrying in 0 seconds...", "Retrying in 1 seconds..."] and sleeps == [0.5, 1.5]


def test_retry_on_result_compares_with_python_equality(sleeps, logger):
    nan = float("nan")
    played, calls = script(nan, nan)
    assert retry_on_result(nan, {}, tries=2, logger=logger)(played)() is nan  # nan != nan: no failure
    assert len(calls) == 1


def test_retry_on_result_does_not_catch_exceptions(sleeps, logger):
    played, calls = script(ValueError("x"), 1)
    with pytest.raises(ValueError):
        retry_on_result(None, tries=3, logger=logger)(played)()
    assert len(calls) == 1


def test_retry_on_result_skips_the_last_comparison_without_replacement(sleeps):
    class Uncomparable:
        def __eq__(self, other):
            raise RuntimeError("compared")
    played, _ = script(Uncomparable())
    result = retry_on_result(None)(played)()
    assert isinstance(result, Uncomparable)
    with pytest.raises(RuntimeError, match="compared"):
        retry_on_result(None, except_return={})(played)()


# ---- descriptors ----------------------------------------------------------------------------------

def counting_class(kind, **options):
    class Counted(object):
        loads = 0

        def __init__(self):
            self.count = 0

        if kind in (lazyval, ttllazyval):
            @(kind if not options else kind(**options))
            def val(self):
                self.count += 1
                return "val"
        else:
            @(kind if not options else kind(**options))
            def val(cls):
                cls.loads += 1
                return "val-{}".format(cls.__name__)
    return Counted


@pytest.mark.parametrize("kind, options", [(lazyval, {}), (ttllazyval, {}), (ttllazyval, {"ttl": 0}),
                                           (ttllazyval, {"ttl": 10})])
def test_memoised_per_instance_and_read_only(kind, options):
    Counted = counting_class(kind, **options)
    a, b = Counted(), Counted()
    assert (a.val, a.count) == ("val", 1)
    assert (a.val, a.count) == ("val", 1)
    with pytest.raises(AttributeError, match="^Can't set read-only attribute.$"):
        a.val = "other"
    assert a.val == "val" and a.count == 1
    assert (b.val, b.count) == ("val", 1)
    assert Counted.__dict__["val"] is Counted.val  # read through the class: the descriptor
    with pytest.raises(AttributeError):
        del a.val


def test_deleting_the_memo_entry_computes_again():
    Counted = counting_class(lazyval)
    a = Counted()
    assert a.val == "val"
    del Counted.val[a]
    assert a.val == "val" and a.count == 2
    with pytest.raises(KeyError):
        del Counted.val[Counted()]


def test_memo_entry_goes_with_its_instance():
    Counted = counting_class(lazyval)
    a = Counted()
    a.val
    memo = Counted.__dict__["val"]._cache
    assert type(memo) is weakref.WeakKeyDictionary and len(memo) == 1
    del a
    gc.collect()
    assert len(memo) == 0


@pytest.mark.parametrize("kind", [lazyval, ttllazyval])
def test_unhashable_or_unreferenceable_instance_raises_type_error(kind):
    class Slotted(object):
        __slots__ = ()
        val = kind(lambda self: 1)
    with pytest.raises(TypeError):
        Slotted().val


@pytest.mark.parametrize("kind", [lazyval, ttllazyval])
def test_a_memo_of_another_kind_is_read_through_its_own_lookup(kind):
    class CountingMemo(weakref.WeakKeyDictionary):
        reads = 0

        def __getitem__(self, key):
            CountingMemo.reads += 1
            return super().__getitem__(key)

    Counted = counting_class(kind)
    Counted.__dict__["val"]._cache = CountingMemo()
    a = Counted()
    assert (a.val, a.val, a.count) == ("val", "val", 1)
    assert CountingMemo.reads == 2  # the miss before computing, then the hit


@pytest.mark.parametrize("kind", [lazyval, ttllazyval])
def test_instances_equal_by_value_keep_their_own_entries(kind):
    # The weak-keyed memo finds an entry by the instance's own hash and equality, as the dictionary does.
    class Keyed(object):
        def __init__(self, key, answer):
            self.key, self.answer = key, answer

        def __hash__(self):
            return hash(self.key)

        def __eq__(self, other):
            return isinstance(other, Keyed) and other.key == self.key

        val = kind(lambda self: self.answer)
    first, twin, other = Keyed(1, "first"), Keyed(1, "twin"), Keyed(2, "other")
    assert (first.val, twin.val, other.val) == ("first", "first", "other")


def test_getter_error_stores_nothing():
    outcomes = [ValueError("once"), "ok"]

    class Flaky(object):
        @lazyval
        def val(self):
            outcome = outcomes.pop(0)
            if isinstance(outcome, Exception):
                raise outcome
            return outcome
    flaky = Flaky()
    with pytest.raises(ValueError):
        flaky.val
    assert flaky.val == "ok"


@pytest.mark.parametrize("kind, options", [(classlazyval, {}), (classttllazyval, {}), (classttllazyval, {"ttl": 5})])
def test_class_forms_compute_once_per_class(kind, options):
    Counted = counting_class(kind, **options)
    assert Counted.val == "val-Counted" and Counted().val == "val-Counted" and Counted.loads == 1

    class Child(Counted):
        pass
    assert Child.val == "val-Child" and Child.loads == 2 and Counted.val == "val-Counted"
    with pytest.raises(AttributeError, match="read-only"):
        Counted().val = 1


@pytest.fixture
def clock(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr("time.time", lambda: now[0])
    return now


@pytest.mark.parametrize("age, recomputed", [(5, False), (10, False), (10.001, True), (11, True), (-50, False)])
def test_ttl_expiry_is_strict(clock, age, recomputed):
    Counted = counting_class(ttllazyval, ttl=10)
    a = Counted()
    a.val
    clock[0] += age
    a.val
    assert a.count == (2 if recomputed else 1)


@pytest.mark.parametrize("ttl, age, recomputed", [
    (2 ** 53 + 3, 2 ** 53 + 4, True),    # an int beyond a float's precision is compared exactly with the age
    (2 ** 53 + 3, 2 ** 53 + 2, False),
    (10.5, 10.5, False), (10.5, 10.75, True),
    (float("nan"), 10 ** 9, False),      # a true ttl that no age exceeds
    (True, 1, False), (True, 2, True),
])
def test_ttl_is_compared_with_the_age_as_python_compares_numbers(clock, ttl, age, recomputed):
    Counted = counting_class(ttllazyval, ttl=ttl)
    a = Counted()
    a.val
    clock[0] += age
    a.val
    assert a.count == (2 if recomputed else 1)


def test_ttl_restarts_the_age_when_computing_again(clock):
    Counted = counting_class(ttllazyval, ttl=10)
    a = Counted()
    a.val
    clock[0] += 11
    a.val
    clock[0] += 9
    a.val
    assert a.count == 2
    assert Counted.__dict__["val"]._cache[a] == ("val", 1011.0)


@pytest.mark.parametrize("ttl", [None, 0])
def test_false_ttl_never_expires(clock, ttl):
    Counted = counting_class(ttllazyval, ttl=ttl)
    a = Counted()
    a.val
    clock[0] += 10 ** 9
    a.val
    assert a.count == 1


def test_negative_ttl_computes_on_every_read(clock):
    Counted = counting_class(ttllazyval, ttl=-1)
    a = Counted()
    a.val
    a.val
    assert a.count == 2


def test_ttllazyval_forms():
    bare = ttllazyval(len)
    assert bare._get is len and bare.ttl is None
    timed = ttllazyval(30)
    assert timed.ttl == 30 and not hasattr(timed, "_get") and timed(len) is timed and timed._get is len

    class Never(object):
        val = ttllazyval(30)
    with pytest.raises(AttributeError):
        Never().val  # a ttl without a getter


def test_descriptor_classes_and_docs():
    assert lazyval.__bases__ == (object,) and classlazyval.__bases__ == (lazyval,)
    assert ttllazyval.__bases__ == (lazyval,) and classttllazyval.__bases__ == (ttllazyval,)
    assert lazy_property.__doc__ == "lazy_property for lazy load only once" and activedictval.__doc__ is None
    for cls in (lazyval, classlazyval, ttllazyval, classttllazyval):
        assert "not computed until needed" in cls.__doc__ and "memoised" in cls.__doc__
    assert "ttl" in ttllazyval.__doc__


def test_lazy_property_stores_on_the_instance():
    class Holder(object):
        calls = 0

        @lazy_property
        def data(self):
            Holder.calls += 1
            return [Holder.calls]
    holder = Holder()
    assert holder.data == [1] and holder.data == [1] and vars(holder) == {"data": [1]}
    del holder.data
    assert holder.data == [2]
    holder.data = "replaced"
    assert holder.data == "replaced"
    with pytest.raises(AttributeError):
        Holder.data  # the getter runs with None, then the store on None fails
    assert Holder.calls == 3


def test_active_dict_view_computes_on_every_use():
    calls = []

    class Source(object):
        @activedictval
        def info(self):
            calls.append(self)
            return {"a": 1, "b": 2}
    source = Source()
    view = source.info
    assert calls == []
    assert view["a"] == 1 and len(calls) == 1
    assert view.get("b") == 2 and len(calls) == 2
    assert list(view.keys()) == ["a", "b"] and len(calls) == 3
    assert view.b == 2 and view.missing is None
    assert view.__class__ is dict and isinstance(view, dict)
    assert all(each is source for each in calls)
    assert type(view).__qualname__ == "activedictval.__get__.<locals>.ActiveDescriptor"
    assert type(view).__doc__ is None and type(view) is not type(source.info)


def test_active_dict_view_placed_on_a_class_reads_as_the_value():
    class Source(object):
        @activedictval
        def info(self):
            return {"n": 1}
    view = Source().info

    class Holder(object):
        placed = view
    assert Holder().placed == {"n": 1}


FIRST_READS = """
import builtins, threading, time
from quorvel.mod.talvo.utils.deco_utils import lazyval

# An import made from a worker thread lets go of the interpreter for a while, as a
# slow first import does: the other thread then runs while the first is inside.
real_import = builtins.__import__
def unhurried_import(name, *args, **kwargs):
    if threading.current_thread() is not threading.main_thread():
        time.sleep(0.3)
    return real_import(name, *args, **kwargs)

class Counted(object):
    @lazyval
    def val(self):
        return "val"

start = threading.Barrier(THREADS)
answers = []
def first_read():
    start.wait()
    answers.append(Counted().val)

builtins.__import__ = unhurried_import
threads = [threading.Thread(target=first_read) for _ in range(THREADS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
builtins.__import__ = real_import
print(answers)
"""


@pytest.mark.parametrize("threads", [2, 8])
def test_threads_reaching_the_first_memo_read_at_once_all_get_their_value(run_python, threads):
    # The first read of any memo looks up the weak-keyed dictionary class once for the process. Threads that
    # reach it together must not wait for one another while holding the interpreter: a fresh process, since the
    # lookup happens once, and the runner's time-out, since the fault is a hang.
    done = run_python(FIRST_READS.replace("THREADS", str(threads)))
    assert done.stdout.splitlines() == [repr(["val"] * threads)]


# ---- global cache and copies ----------------------------------------------------------------------

@pytest.fixture
def cache(monkeypatch):
    fresh = cachetools.LRUCache(maxsize=128)
    monkeypatch.setattr(deco_utils, "GLOBAL_CACHE", fresh)
    return fresh


def cached_counter(name="f"):
    calls = []

    def f(*args, **kwargs):
        calls.append((args, kwargs))
        return [len(calls)]
    f.__name__ = f.__qualname__ = name
    return global_cache(f), calls


def test_global_cache_module_objects():
    assert type(deco_utils.GLOBAL_CACHE) is cachetools.LRUCache and deco_utils.GLOBAL_CACHE.maxsize == 128
    assert global_cache.__doc__ == "全局所有函数的缓存,只为了加速一点\n    "
    wrapped = global_cache(f=len)
    assert wrapped.__name__ == "len" and wrapped.__wrapped__ is len


def test_global_cache_returns_the_stored_object(cache):
    cached, calls = cached_counter()
    first = cached(1)
    assert cached(1) is first and len(calls) == 1 and len(cache) == 1


@pytest.mark.parametrize("first, second", [
    (((1,), {"x": 2, "y": 3}), ((1,), {"y": 3, "x": 2})),   # keyword order
    (((1, 2), {}), ((1,), {"x": 2})),                          # by position, then by keyword
    (((1,), {}), ((1.0,), {})),                                # equal values of other types
    (((1,), {}), ((True,), {})),
])
def test_global_cache_keeps_call_forms_apart(cache, first, second):
    cached, calls = cached_counter()
    cached(*first[0], **first[1])
    cached(*second[0], **second[1])
    assert len(calls) == 2


def test_functions_of_one_name_never_share_an_entry(cache):
    one, one_calls = cached_counter("same")
    two, two_calls = cached_counter("same")
    assert one(1) == [1] and two(1) == [1]
    assert len(one_calls) == 1 and len(two_calls) == 1


def test_arguments_that_print_alike_never_share_an_entry(cache):
    class Alike(object):
        def __init__(self, value):
            self.value = value

        def __repr__(self):
            return "Alike"
    seen = []
    cached = global_cache(lambda obj: seen.append(obj.value) or obj.value)
    assert cached(Alike(1)) == 1 and cached(Alike(2)) == 2
    same = Alike(3)
    cached(same)
    cached(same)
    assert seen == [1, 2, 3]


def test_unhashable_arguments_are_computed_every_time(cache):
    cached, calls = cached_counter()
    assert cached([1]) == [1] and cached([1]) == [2]
    assert len(calls) == 2 and len(cache) == 0


class Unplaced(object):
    """A callable without a `__qualname__` whose `__module__`, once `error` is set, is a property raising it."""
    error = None

    @property
    def __module__(self):
        if self.error is None:
            return "elsewhere"
        raise self.error

    def __call__(self, value):
        return [value]


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), MemoryError(), ValueError("no module")])
def test_an_error_reading_the_functions_names_reaches_the_caller(cache, error):
    function = Unplaced()
    cached = global_cache(function)
    function.error = error
    with pytest.raises(type(error)) as raised:
        cached(1)
    assert raised.value is error and len(cache) == 0


def test_a_function_without_names_is_cached_without_them(cache):
    function = Unplaced()
    cached = global_cache(function)
    function.error = AttributeError("__module__")
    first = cached(1)
    assert cached(1) is first and first == [1]
    assert [key[:2] for key in cache] == [(None, None)]


def test_global_cache_evicts_the_least_recently_used(cache):
    cached, calls = cached_counter()
    for i in range(128):
        cached(i)
    cached(0)  # read: now the most recently used
    cached(128)
    assert len(cache) == 128 and len(calls) == 129
    cached(0)
    assert len(calls) == 129
    cached(1)  # evicted
    assert len(calls) == 130


def test_global_cache_errors_store_nothing(cache):
    outcomes = [ValueError("x"), "ok"]

    def flaky(key):
        outcome = outcomes.pop(0)
        if isinstance(outcome, Exception):
            raise outcome
        return outcome
    cached = global_cache(flaky)
    with pytest.raises(ValueError):
        cached(1)
    assert len(cache) == 0 and cached(1) == "ok"


def test_argument_without_text_form_fails_before_the_call(cache):
    class Mute(object):
        def __repr__(self):
            raise RuntimeError("no text")
    cached, calls = cached_counter()
    with pytest.raises(RuntimeError, match="no text"):
        cached(Mute())
    assert calls == []


def test_global_cache_reads_the_module_cache_at_each_call(cache, monkeypatch):
    cached, calls = cached_counter()
    cached(1)
    monkeypatch.setattr(deco_utils, "GLOBAL_CACHE", cachetools.LRUCache(maxsize=4))
    cached(1)
    assert len(calls) == 2


def test_copy_val_hands_out_shallow_copies():
    nested = [0]
    kept = [1, nested]
    wrapped = copy_val(lambda: kept)
    first, second = wrapped(), wrapped()
    assert first == kept and first is not kept and first is not second
    first.append(2)
    assert kept == [1, nested] and first[1] is nested
    assert wrapped.__name__ == "<lambda>" and copy_val(func=len).__wrapped__ is len


@pytest.mark.parametrize("value", [(1, 2), 5, "text", None])
def test_copy_val_returns_immutables_themselves(value):
    assert copy_val(lambda: value)() is value
