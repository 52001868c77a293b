"""The helpers behind the hot paths, driven through the probe module: fast functions, fields by interned name,
class attributes and module globals read at call time, enumeration members, the engine's environment, and records
made through their own class."""
import enum
import functools

import numpy as np
import pytest

import _qv_probe as probe
import tvquant.environment
from quorvel.mod.stock.order import LimitOrder, Order
from quorvel.mod.stock.trade import Trade
from quorvel.mod.stock.utils import const as package_const
from tvquant import const as engine_const
from tvquant.const import POSITION_EFFECT, SIDE
from tvquant.environment import Environment


# ---- fast functions bind arguments as a Python def -----------------------------------------------------------------

class Sample:
    """The plain Python twin of `probe.Sample`: same name, same signatures, so the host's error texts match."""

    def call(self, a, b=2, c=3):
        return (self, a, b, c)

    def ping(self):
        return self

    @classmethod
    def make(cls, a, b=None):
        return (cls, a, b)

    @staticmethod
    def pair(a, b=None):
        return (a, b)


SELF = object()  # stands for the instance in a call through the class


def outcome(cls, through_instance, method, args, kwargs):
    """What a call gives: ("result", value) with the instance and class written as "self" and "cls", or
    ("TypeError", text)."""
    instance = cls()
    target = instance if through_instance else cls
    args = tuple(instance if arg is SELF else arg for arg in args)
    kwargs = {key: instance if value is SELF else value for key, value in kwargs.items()}
    try:
        result = getattr(target, method)(*args, **kwargs)
    except TypeError as error:
        return ("TypeError", str(error))
    named = {id(instance): "self", id(cls): "cls"}
    if isinstance(result, tuple):
        return ("result", tuple(named.get(id(item), item) for item in result))
    return ("result", named.get(id(result), result))


def keyword(text):
    """A keyword name built at run time: equal to the parameter's name, but not the same object."""
    return "".join(list(text))


CALLS = [
    # through an instance
    (True, "call", (1,), {}),
    (True, "call", (1, 5), {}),
    (True, "call", (1, 5, 6), {}),
    (True, "call", (), {"c": 9, "a": 1}),
    (True, "call", (1,), {"c": 7}),
    (True, "call", (), {"c": 3, "b": 2, "a": 1}),
    (True, "call", (1,), {keyword("b"): 8}),
    (True, "call", (), {}),
    (True, "call", (1, 2, 3, 4), {}),
    (True, "call", (1, 2, 3, 4, 5), {}),
    (True, "call", (1,), {"d": 5}),
    (True, "call", (1,), {"a": 2}),
    (True, "call", (1, 2), {"c": 3, "b": 4}),
    (True, "call", (), {"b": 1}),
    (True, "call", (), {"b": 1, "c": 2}),
    (True, "call", (1,), {"self": 2}),
    (True, "call", (1, 2, 3, 4), {"d": 1}),
    (True, "ping", (), {}),
    (True, "ping", (1,), {}),
    (True, "ping", (), {"x": 1}),
    # through the class
    (False, "call", (SELF, 1), {}),
    (False, "call", (), {"self": SELF, "a": 1}),
    (False, "call", (), {}),
    (False, "call", (SELF,), {}),
    (False, "call", (), {"a": 1}),
    (False, "ping", (SELF,), {}),
    (False, "ping", (), {}),
    # class methods and static methods, both ways
    (False, "make", (1,), {}),
    (True, "make", (1, 2), {}),
    (False, "make", (), {"b": 2, "a": 1}),
    (False, "make", (), {}),
    (True, "make", (1, 2, 3), {}),
    (False, "make", (1,), {"cls": 2}),
    (False, "pair", (1,), {}),
    (True, "pair", (), {"b": 2, "a": 1}),
    (False, "pair", (), {}),
    (True, "pair", (1, 2, 3), {}),
    (False, "pair", (1,), {"a": 1}),
    (True, "pair", (1,), {"z": 0}),
]


@pytest.mark.parametrize("through_instance, method, args, kwargs", CALLS)
def test_calls_bind_and_fail_as_the_python_twin(through_instance, method, args, kwargs):
    expected = outcome(Sample, through_instance, method, args, kwargs)
    assert outcome(probe.Sample, through_instance, method, args, kwargs) == expected


def test_the_error_text_names_the_method_by_class():
    # Guards the comparison above: the twin's texts carry the qualified name, so the probe's must too.
    with pytest.raises(TypeError) as caught:
        probe.Sample().call()
    assert str(caught.value) == "Sample.call() missing 1 required positional argument: 'a'"


def test_read_through_an_instance_a_method_is_bound_and_through_the_class_itself():
    sample = probe.Sample()
    function = probe.Sample.__dict__["call"]
    assert probe.Sample.call is function
    bound = sample.call
    assert bound.__self__ is sample and bound.__func__ is function
    assert bound(4) == (sample, 4, 2, 3)
    assert function.__get__(None, probe.Sample) is function
    assert functools.partial(probe.Sample.call, sample)(5, c=1) == (sample, 5, 2, 1)


def test_methods_carry_their_names_and_text():
    call, ping = probe.Sample.__dict__["call"], probe.Sample.__dict__["ping"]
    assert (call.__name__, call.__qualname__, call.__module__, call.__doc__) == (
        "call", "Sample.call", "_qv_probe", "Returns its arguments.")
    assert (ping.__name__, ping.__qualname__, ping.__doc__) == ("ping", "Sample.ping", None)
    made = probe.Sample.__dict__["make"].__func__
    assert (made.__name__, made.__qualname__) == ("make", "Sample.make")


@pytest.mark.parametrize("module, doc", [("quorvel.mod.stock.order", "Adds."), (None, None)])
def test_a_fast_function_shows_the_names_given(module, doc):
    function = probe.make_fast("fill", "Order.fill", module, doc)
    assert (function.__name__, function.__qualname__, function.__module__, function.__doc__) == (
        "fill", "Order.fill", module, doc)
    assert function(1) == (1, None) and function(y=2, x=1) == (1, 2)
    with pytest.raises(TypeError, match=r"^Order\.fill\(\) takes from 1 to 2 positional arguments but 3 were given$"):
        function(1, 2, 3)


def test_python_wrappers_take_a_fast_function_as_any_function():
    function = probe.make_fast("pick", "pick", "m", "Picks.")

    class Host:
        as_property = property(function)
        as_class_method = classmethod(function)
        as_static_method = staticmethod(function)

    host = Host()
    assert host.as_property == (host, None)
    assert Host.as_class_method(5) == (Host, 5) and host.as_class_method() == (Host, None)
    assert Host.as_static_method(5) == (5, None) and host.as_static_method(1, 2) == (1, 2)

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        return ("wrapped",) + function(*args, **kwargs)

    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__, wrapper.__doc__) == (
        "pick", "pick", "m", "Picks.")
    assert wrapper.__wrapped__ is function and wrapper(3) == ("wrapped", 3, None)


def test_a_fast_function_takes_attributes_of_its_own():
    # functools.update_wrapper writes onto the wrapper: names and its __dict__.
    function = probe.make_fast("inner", "inner", None, None)

    def original():
        """The original."""

    original.marker = "kept"
    functools.update_wrapper(function, original)
    assert (function.__name__, function.__doc__, function.marker) == ("original", "The original.", "kept")
    assert function.__wrapped__ is original and function(1) == (1, None)


@pytest.mark.parametrize("kind, error_type, text", [
    ("python", LookupError, "no such order: 7"),
    ("pybind", KeyError, "'missing key'"),
    ("range", IndexError, "past the last bar"),
    ("argument", ValueError, "negative quantity"),
    ("runtime", RuntimeError, "engine stopped"),
])
def test_an_error_of_the_cpp_body_reaches_the_caller(kind, error_type, text):
    with pytest.raises(error_type) as caught:
        probe.Sample().fail(kind)
    assert type(caught.value) is error_type and str(caught.value) == text


def test_a_python_error_raised_under_the_body_reaches_the_caller_unchanged():
    class Refused(Exception):
        pass

    raised = Refused("order refused", 3)

    def callback():
        raise raised

    with pytest.raises(Refused) as caught:
        probe.Sample().relay(callback)
    assert caught.value is raised and caught.value.args == ("order refused", 3)


# ---- fields read and written by interned name ----------------------------------------------------------------------

def host_read(obj):
    """`obj._x` as the host reads it: ("value", v) or ("AttributeError", text)."""
    try:
        return ("value", obj._x)
    except AttributeError as error:
        return ("AttributeError", str(error))


def probe_read(obj):
    try:
        return ("value", probe.get_x(obj))
    except AttributeError as error:
        return ("AttributeError", str(error))


def slotted(value):
    obj = probe.Slotted()
    obj._x = value
    return obj


class WithDict:
    pass


class Lazy:
    def __getattr__(self, name):
        return ("computed", name)


class Guarded:
    def __getattribute__(self, name):
        return ("guarded", name)


def guarded_with_dict():
    obj = Guarded()
    object.__setattr__(obj, "_x", "in the dict")  # the class's own __getattribute__ still answers
    return obj


class ClassLevel:
    _x = "from the class"


class MethodNamed:
    def _x(self):
        return "method"


def with_attribute(cls, value, field="_x"):
    obj = cls()
    setattr(obj, field, value)
    return obj


class Overridden(probe.Slotted):
    _x = property(lambda self: "from the property")


class Tagged(probe.Slotted):
    _x = probe.Slotted.tag  # a property over a fast getter


class Loud(property):
    def __get__(self, obj, owner=None):
        return "loud" if obj is not None else self


class LoudTagged(probe.Slotted):
    _x = Loud(probe.Slotted.tag.fget)  # a fast getter under a property whose own __get__ decides


class Failing(probe.Slotted):
    @property
    def _x(self):
        raise ValueError("not priced yet")


class FieldTurnedProperty(probe.Fielded):
    _v = property(lambda self: "the subclass's _v")


class FieldPropertyReplaced(probe.Fielded):
    _x = property(lambda self: "the subclass's _x")


READS = {
    "slot": lambda: slotted(5),
    "property returning a field": lambda: with_attribute(probe.Fielded, 9, "_v"),
    "property returning an empty field": probe.Fielded,
    "property returning a field a subclass made a property": FieldTurnedProperty,
    "property returning a field, replaced by a subclass": lambda: with_attribute(FieldPropertyReplaced, 9, "_v"),
    "empty slot": probe.Slotted,
    "instance dict": lambda: with_attribute(WithDict, 6),
    "missing from instance dict": WithDict,
    "__getattr__ answers": Lazy,
    "__getattr__ not asked": lambda: with_attribute(Lazy, 7),
    "__getattribute__": Guarded,
    "__getattribute__ over the instance dict": guarded_with_dict,
    "class attribute": ClassLevel,
    "instance shadows class": lambda: with_attribute(ClassLevel, "own"),
    "method on the class": MethodNamed,
    "instance shadows method": lambda: with_attribute(MethodNamed, 8),
    "no dict at all": lambda: 5,
    "property override": Overridden,
    "property over a fast getter": Tagged,
    "property subclass over a fast getter": LoudTagged,
}


@pytest.mark.parametrize("make", READS.values(), ids=READS.keys())
def test_a_read_gives_what_the_host_reads(make):
    obj = make()
    assert probe_read(obj) == host_read(obj)
    assert probe_read(obj) == host_read(obj)  # again, from what the first read kept


def test_reads_follow_each_type_in_turn():
    # One read site, types alternating: what is kept for one type never answers for another.
    objects = [make() for make in READS.values()] * 2
    assert [probe_read(obj) for obj in objects] == [host_read(obj) for obj in objects]


def test_the_host_error_of_a_property_reaches_the_caller():
    with pytest.raises(ValueError, match="^not priced yet$"):
        probe.get_x(Failing())


def test_a_property_over_a_fast_getter_gives_the_getter_value():
    assert probe.get_x(Tagged()) == ("tag", "Tagged")

    class Renamed(Tagged):
        pass

    assert probe.get_x(Renamed()) == ("tag", "Renamed")


class Marking(object):
    """A value guard that hands finite numbers back and marks anything else, counting its calls."""

    def __init__(self):
        self.calls = 0

    def __call__(self, getter):
        def guarded(obj):
            self.calls += 1
            try:
                value = getter(obj)
            except Exception as error:
                return ("raised", type(error).__name__)
            # floats include their subclasses (numpy's float64), as the package's guard takes them
            finite = (type(value) is int or isinstance(value, float)) and value == value and abs(value) != float("inf")
            return value if finite else ("marked", repr(value))
        return guarded


GUARDED_READS = {"from C++": probe.get_x, "from Python": lambda obj: obj._x}


@pytest.mark.parametrize("read", GUARDED_READS.values(), ids=GUARDED_READS.keys())
@pytest.mark.parametrize("value, guard_asked", [
    (2.5, False), (-7, False), (0, False),
    (float("inf"), True), (float("-inf"), True), (float("nan"), True), (None, True),
    (10 ** 30, True), (True, True), (np.float64(1.5), False), (np.float64("inf"), True), ("text", True),
    (Ellipsis, True),  # the slot left empty: the getter raises
], ids=repr)
def test_a_guarded_property_read_gives_what_the_guard_gives(read, value, guard_asked):
    guard = Marking()
    cls = probe.make_guarded(guard)
    obj = cls()
    if value is not Ellipsis:
        obj._v = value
    expected = vars(cls)["_x"].fget(obj)  # the guard itself
    calls = guard.calls
    assert repr(read(obj)) == repr(expected)
    assert (guard.calls > calls) is guard_asked


@pytest.mark.parametrize("read", GUARDED_READS.values(), ids=GUARDED_READS.keys())
@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(2), MemoryError()], ids=repr)
def test_an_interrupt_in_a_guarded_read_reaches_the_caller(read, raised):
    guard = Marking()
    reads = []

    class Interrupted(probe.make_guarded(guard)):
        @property
        def _v(self):
            reads.append(1)
            if len(reads) == 1:
                raise raised
            return 1.5  # what a second read would give, hiding the interrupt

    with pytest.raises(type(raised)) as caught:
        read(Interrupted())
    assert caught.value is raised and reads == [1] and guard.calls == 0


class HashFails:
    """A getter whose hash raises `error` (while it is set): whether it is one the system guards cannot be
    told."""

    def __init__(self, error):
        self.error = error

    def __hash__(self):
        if self.error is not None:
            raise self.error
        return id(self)

    def __call__(self, obj):
        return "read"


GUARDED_PROPERTY = type(vars(probe.make_guarded(Marking()))["_x"])
UNTOLD_GETTER_READS = {
    "from C++, a property": (property, probe.get_x),
    "from C++, a guarded property": (GUARDED_PROPERTY, probe.get_x),
    "from Python, a guarded property": (GUARDED_PROPERTY, lambda obj: obj._x),
}


@pytest.mark.parametrize("kind, read", UNTOLD_GETTER_READS.values(), ids=UNTOLD_GETTER_READS.keys())
@pytest.mark.parametrize("error, passes", [
    (KeyboardInterrupt(), True), (SystemExit(2), True), (MemoryError(), True),
    (ValueError("the getter's own"), False), (TypeError("unhashable"), False),
], ids=repr)
def test_an_interrupt_telling_a_getter_guarded_reaches_the_caller(kind, read, error, passes):
    getter = HashFails(error)
    obj = type("Holder", (object,), {"_x": kind(getter)})()
    if passes:
        with pytest.raises(BaseException) as caught:
            read(obj)
        assert caught.value is error
    else:
        # The plain property never asks the getter's hash: it reads as one.
        assert read(obj) == "read"
    getter.error = None
    assert read(obj) == "read"


def test_a_guarded_property_behaves_as_a_property_over_the_guard():
    guard = Marking()
    cls = probe.make_guarded(guard)
    prop = vars(cls)["_x"]
    plain = property(prop.fget)
    obj = cls()
    obj._v = 1.5
    assert isinstance(prop, property)
    assert cls._x is prop and prop.__get__(None, cls) is prop
    assert prop.fget.__name__ == "guarded" and prop.fset is None and prop.fdel is None
    assert prop.__get__(obj) == plain.__get__(obj) == 1.5
    # No setter and no deleter: the host's own errors, as a plain property's on a twin class; nothing written.
    twin = type(cls.__qualname__, (object,), {"_x": plain})()
    for change in (lambda target: setattr(target, "_x", 2.0), lambda target: delattr(target, "_x")):
        with pytest.raises(AttributeError) as ours:
            change(obj)
        with pytest.raises(AttributeError) as theirs:
            change(twin)
        assert str(ours.value) == str(theirs.value)
        assert obj._v == 1.5

    # A subclass's instances read it too; the guard decides what it does not certainly keep.
    sub = type("Sub", (cls,), {})()
    sub._v = float("inf")
    assert sub._x == ("marked", "inf")


def test_guarded_properties_of_every_module_share_one_class():
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    from quorvel.mod.stock.position_model.futures_holding import FuturesHolding

    kinds = {type(vars(cls)[name]) for cls, name in (
        (probe.make_guarded(Marking()), "_x"), (EquityHolding, "market_value"), (FuturesHolding, "market_value"))}
    assert len(kinds) == 1 and issubclass(kinds.pop(), property)


def test_a_guarded_property_replaced_by_a_subclass_is_read_from_the_subclass():
    guard = Marking()
    cls = probe.make_guarded(guard)
    sub = type("Plain", (cls,), {"_x": property(lambda self: ("own", self._v))})
    obj = sub()
    obj._v = 3.0
    assert probe.get_x(obj) == ("own", 3.0) and guard.calls == 0


class EchoOverridden(probe.Slotted):
    def echo(self, value):
        return ("subclass", value)


class EchoElsewhere(object):
    def echo(self, value):
        return ("elsewhere", value)


def _with_own_echo():
    obj = probe.Slotted()
    obj.echo = lambda value: ("instance", value)
    return obj


def _with_other_attributes():
    obj = probe.Slotted()
    obj.note = "kept in the instance dictionary"
    return obj


def _unslotted(**attributes):
    def make():
        obj = probe.Unslotted()
        vars(obj).update(attributes)
        return obj
    return make


METHOD_CALLS = {
    "own method": probe.Slotted,
    "instance dictionary without the name": _with_other_attributes,
    "instance attribute shadows the method": _with_own_echo,
    "own method, dictionary the host manages": _unslotted(),
    "dictionary the host manages, without the name": _unslotted(note="kept"),
    "dictionary the host manages, instance attribute shadows": _unslotted(echo=lambda value: ("instance", value)),
    "subclass override": EchoOverridden,
    "other class": EchoElsewhere,
}


@pytest.mark.parametrize("make", METHOD_CALLS.values(), ids=METHOD_CALLS.keys())
def test_a_method_called_from_cpp_is_the_one_the_host_calls(make):
    obj = make()
    for _ in range(2):  # again, from what the first call kept
        assert probe.call_echo(obj, 1) == obj.echo(1)


class FailingTwin(str):
    """An instance dictionary's key that a method's name meets in the lookup (the same hash); its first
    comparison raises `error`, a second would answer that the two differ."""

    def __new__(cls, name, error):
        made = super().__new__(cls, "twin of " + name)
        made.name, made.error = name, error
        return made

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        error, self.error = self.error, None
        if error is not None:
            raise error
        return False


FAST_METHOD_CALLS = {
    "method, own dictionary slot": (probe.Slotted, "echo", lambda obj: probe.call_echo(obj, 1)),
    "method, dictionary the host manages": (probe.Unslotted, "echo", lambda obj: probe.call_echo(obj, 1)),
    "loop method": (probe.Looped, "bump", lambda obj: probe.bump_all([obj], 1)),
}


@pytest.mark.parametrize("make, name, call", FAST_METHOD_CALLS.values(), ids=FAST_METHOD_CALLS.keys())
@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2), MemoryError(), ValueError("the key's own")],
                         ids=repr)
def test_an_error_of_the_instance_dictionarys_lookup_reaches_the_caller(make, name, call, error):
    # The host's own call fails the same way: its lookup of the method meets the key first.
    twin = make()
    vars(twin)[FailingTwin(name, error)] = "kept"
    with pytest.raises(BaseException) as by_host:
        getattr(twin, name)(1)
    assert by_host.value is error

    obj = make()
    vars(obj)[FailingTwin(name, error)] = "kept"
    with pytest.raises(BaseException) as caught:
        call(obj)
    assert caught.value is error


def test_method_calls_follow_each_type_in_turn_and_a_method_replaced_on_the_class():
    objects = [make() for make in METHOD_CALLS.values()] * 2
    assert [probe.call_echo(obj, 2) for obj in objects] == [obj.echo(2) for obj in objects]

    class Replaced(probe.Slotted):
        pass

    obj = Replaced()
    assert probe.call_echo(obj, 3) == ("own", 3)
    Replaced.echo = lambda self, value: ("replaced", value)
    assert probe.call_echo(obj, 3) == ("replaced", 3)


def test_a_slot_is_shared_between_python_and_cpp():
    obj = probe.Slotted()
    obj._x = "from python"
    assert probe.get_x(obj) == "from python"
    probe.set_x(obj, "from cpp")
    assert obj._x == "from cpp" and vars(obj) == {}
    del obj._x
    assert probe_read(obj) == host_read(obj) and probe_read(obj)[0] == "AttributeError"
    probe.set_x(obj, 3)
    assert obj._x == 3


class Recorded:
    def __init__(self):
        object.__setattr__(self, "seen", [])

    def __setattr__(self, name, value):
        self.seen.append((name, value))
        object.__setattr__(self, name, value)


class Settable(probe.Slotted):
    @property
    def _x(self):
        return self.kept

    @_x.setter
    def _x(self, value):
        self.kept = ("set", value)


WRITES = {
    "slot": probe.Slotted,
    "instance dict": WithDict,
    "class attribute stays": ClassLevel,
    "__setattr__": Recorded,
    "property setter": Settable,
    "property without setter": Overridden,
    "property returning a field": lambda: with_attribute(probe.Fielded, 9, "_v"),
    "no dict at all": object,
}


def state_of(obj):
    return (getattr(obj, "__dict__", None), host_read(obj), type(obj).__dict__.get("_x"))


@pytest.mark.parametrize("make", WRITES.values(), ids=WRITES.keys())
def test_a_write_does_what_the_host_does(make):
    written, assigned = make(), make()
    try:
        probe.set_x(written, "new")
        probe_outcome = None
    except AttributeError as error:
        probe_outcome = str(error)
    try:
        assigned._x = "new"
        host_outcome = None
    except AttributeError as error:
        host_outcome = str(error)
    assert probe_outcome == host_outcome
    assert state_of(written) == state_of(assigned)


def test_a_subclass_property_over_the_slot_is_used_by_reads_and_writes():
    base = probe.Slotted()
    probe.set_x(base, 1)
    assert probe.get_x(base) == 1  # the slot, kept for the base
    settable = Settable()
    probe.set_x(settable, 2)
    assert probe.get_x(settable) == ("set", 2) and settable.kept == ("set", 2)
    assert probe.get_x(base) == 1


def test_a_property_returning_a_field_follows_the_field_changed_at_run_time():
    class Leaf(probe.Fielded):
        pass

    leaf = with_attribute(Leaf, "in the slot", "_v")
    assert probe.get_x(leaf) == "in the slot"
    Leaf._v = property(lambda self: "now a property")
    assert probe.get_x(leaf) == leaf._x == "now a property"
    del Leaf._v
    assert probe.get_x(leaf) == "in the slot"


def test_reads_and_writes_follow_the_class_changed_at_run_time():
    class Leaf(probe.Slotted):
        pass

    leaf = Leaf()
    probe.set_x(leaf, "in the slot")
    assert probe.get_x(leaf) == "in the slot"
    Leaf._x = property(lambda self: "from the property")
    assert probe.get_x(leaf) == "from the property"
    with pytest.raises(AttributeError):
        probe.set_x(leaf, "refused")
    del Leaf._x
    assert probe.get_x(leaf) == "in the slot"
    probe.set_x(leaf, "again")
    assert leaf._x == "again"


def test_reads_follow_a_change_of_a_base_class():
    class Middle(probe.Slotted):
        pass

    class Leaf(Middle):
        pass

    leaf = Leaf()
    leaf._x = "in the slot"
    assert probe.get_x(leaf) == "in the slot"
    Middle._x = property(lambda self: "from the base")
    assert probe.get_x(leaf) == "from the base"
    del Middle._x
    assert probe.get_x(leaf) == "in the slot"


def test_reads_follow_a_class_attribute_becoming_a_data_descriptor():
    class Plain:
        _x = "class"

    obj = Plain()
    obj.__dict__["_x"] = "instance"
    assert probe.get_x(obj) == "instance"
    Plain._x = property(lambda self: "property wins over the instance dict")
    assert probe.get_x(obj) == "property wins over the instance dict"
    Plain._x = "class again"
    assert probe.get_x(obj) == "instance"


# ---- class attributes ----------------------------------------------------------------------------------------------

def test_a_class_attribute_follows_reassignment_on_the_class():
    class Base:
        _x = "base"

    class Kind(Base):
        _x = "first"

    class Other:
        _x = "other"

    assert probe.class_attr_x(Kind) == "first"
    Kind._x = "second"
    assert probe.class_attr_x(Kind) == "second"
    assert probe.class_attr_x(Other) == "other"
    assert probe.class_attr_x(Kind) == "second"
    del Kind._x
    assert probe.class_attr_x(Kind) == "base"
    Base._x = "base changed"
    assert probe.class_attr_x(Kind) == "base changed"


def test_a_class_attribute_of_an_enumeration_follows_its_class():
    class Side(enum.Enum):
        BUY = "BUY"

    Side._x = Side.BUY
    assert probe.class_attr_x(Side) is Side.BUY
    Side._x = "replaced"
    assert probe.class_attr_x(Side) == "replaced"


def test_a_class_attribute_missing_raises_the_host_error():
    class Empty:
        pass

    with pytest.raises(AttributeError) as caught:
        probe.class_attr_x(Empty)
    with pytest.raises(AttributeError) as host:
        Empty._x
    assert str(caught.value) == str(host.value)


# ---- module globals ------------------------------------------------------------------------------------------------

GLOBAL_READS = {
    "ModuleGlobals by name": probe.module_global_answer,
    "ModuleGlobals at run time": lambda: probe.module_global_named("answer"),
    "qv::global": probe.global_answer,
}


@pytest.mark.parametrize("read", GLOBAL_READS.values(), ids=GLOBAL_READS.keys())
def test_a_module_global_replaced_is_seen_at_the_next_call(read, monkeypatch):
    assert read() == 42
    monkeypatch.setattr(probe, "answer", "replaced")
    assert read() == "replaced"
    monkeypatch.undo()
    assert read() == 42


@pytest.mark.parametrize("read", GLOBAL_READS.values(), ids=GLOBAL_READS.keys())
def test_a_module_global_missing_raises_the_host_error(read, monkeypatch):
    read()
    monkeypatch.delattr(probe, "answer")
    with pytest.raises(AttributeError) as caught:
        read()
    with pytest.raises(AttributeError) as host:
        probe.answer
    assert str(caught.value) == str(host.value) == "module '_qv_probe' has no attribute 'answer'"


@pytest.mark.parametrize("read", [lambda: probe.module_global_named("not_bound"), lambda: probe.global_not_bound()],
                         ids=["ModuleGlobals", "qv::global"])
def test_module_globals_ask_the_module_getattr_for_a_missing_name(read, monkeypatch):
    monkeypatch.setattr(probe, "__getattr__", lambda name: ("module getattr", name), raising=False)
    assert read() == ("module getattr", "not_bound") == probe.not_bound


# ---- enumeration members -------------------------------------------------------------------------------------------

class Color(enum.Enum):
    RED = 1
    GREEN = 2


class Shade(enum.Enum):
    DARK = 1
    BLACK = 1  # an alias of DARK
    LIGHT = 2


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


class Word(str, enum.Enum):
    BUY = "BUY"
    SELL = "SELL"


MEMBERS = (list(engine_const.SIDE) + list(engine_const.POSITION_EFFECT) + list(engine_const.ORDER_STATUS)
           + list(package_const.POSITION_EFFECT) + list(Color) + [Shade.DARK, Shade.BLACK, Shade.LIGHT]
           + list(Level) + list(Word))
NON_MEMBERS = ["BUY", "OPEN", 1, 2, 1.0, None, float("nan"), object()]
VALUES = MEMBERS + NON_MEMBERS


# Ids are the same in every process (pytest-xdist workers compare them): a bare object is not shown by address.
@pytest.mark.parametrize("left", VALUES, ids=["object()" if type(value) is object else repr(value) for value in VALUES])
def test_same_member_is_equality(left):
    assert [probe.same_member(left, right) for right in VALUES] == [bool(left == right) for right in VALUES]


def test_members_of_both_position_effects_meet_by_name():
    # The table above holds these; named here since the order paths depend on them.
    assert probe.same_member(package_const.POSITION_EFFECT.OPEN, engine_const.POSITION_EFFECT.OPEN)
    assert not probe.same_member(package_const.POSITION_EFFECT.OPEN, engine_const.POSITION_EFFECT.CLOSE)
    assert probe.same_member(Shade.BLACK, Shade.DARK)


def test_an_error_of_the_comparison_reaches_the_caller():
    with pytest.raises(ValueError):
        probe.same_member(np.array([1, 2]), Level.LOW)


# ---- the engine's environment --------------------------------------------------------------------------------------

def test_the_environment_is_the_running_one(env):
    assert probe.environment() is env is Environment.get_instance()
    Environment.del_instance()
    assert probe.environment() is None


def test_the_environment_follows_the_class_replaced_on_the_engine_module(env, monkeypatch):
    other = object()

    class Replacement(object):
        @classmethod
        def get_instance(cls):
            return other

    assert probe.environment() is env
    monkeypatch.setattr(tvquant.environment, "Environment", Replacement)
    assert probe.environment() is other
    monkeypatch.undo()
    assert probe.environment() is env


def test_the_environment_follows_get_instance_patched_on_the_class(env, monkeypatch):
    first, second = object(), object()
    assert probe.environment() is env
    monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: first))
    assert probe.environment() is first
    monkeypatch.setattr(Environment, "get_instance", staticmethod(lambda: second))
    assert probe.environment() is second
    monkeypatch.undo()
    assert probe.environment() is env


def test_the_environment_follows_a_subclass_and_a_class_change(env, monkeypatch):
    other = object()

    class Local(Environment):
        pass

    assert probe.environment() is env
    # The inherited class method bound to the subclass, not the engine class's binding kept before.
    monkeypatch.setattr(Environment, "get_instance", classmethod(lambda cls: (cls, env)))
    monkeypatch.setattr(tvquant.environment, "Environment", Local)
    assert probe.environment() == (Local, env)
    Local.get_instance = classmethod(lambda cls: other)
    assert probe.environment() is other
    del Local.get_instance
    assert probe.environment() == (Local, env)


# ---- records made through their own class --------------------------------------------------------------------------

def new_order(cls, style=None):
    return cls.__from_create__("000001.XSHE", 300, SIDE.SELL, style, POSITION_EFFECT.CLOSE)


def new_trade(cls, trade_id=None):
    return cls.__from_create__(11, 10.5, 300, SIDE.SELL, POSITION_EFFECT.CLOSE, "000001.XSHE", 5.0, 1.5, trade_id,
                               100, 10.25)


def with_own_init_and_ids(base, id_method):
    """A subclass of `base` whose own __init__ marks the record and whose id method gives a fixed id."""
    def __init__(self):
        base.__init__(self)
        self.extra = "init ran"

    fixed_id = classmethod(lambda cls: base.__name__.lower() + "-7")
    return type("Own" + base.__name__, (base,), {"__init__": __init__, id_method: fixed_id})


OwnInitOrder = with_own_init_and_ids(Order, "order_id_gen")
OwnInitTrade = with_own_init_and_ids(Trade, "trade_id_gen")


def test_a_subclass_runs_its_own_init_and_id_method(env):
    order = new_order(OwnInitOrder)
    assert type(order) is OwnInitOrder and order.extra == "init ran" and order.order_id == "order-7"
    trade = new_trade(OwnInitTrade)
    assert type(trade) is OwnInitTrade and trade.extra == "init ran" and trade.exec_id == "trade-7"
    assert new_trade(OwnInitTrade, trade_id=3).exec_id == 3


@pytest.mark.parametrize("cls, make", [(Order, new_order), (Trade, new_trade)], ids=["order", "trade"])
def test_init_patched_on_the_class_is_honoured(env, monkeypatch, cls, make):
    make(cls)
    seen = []
    original = cls.__init__

    def patched(self):
        original(self)
        seen.append(type(self))

    monkeypatch.setattr(cls, "__init__", patched)
    record = make(cls)
    assert seen == [cls] and type(record) is cls
    monkeypatch.undo()
    make(cls)
    assert seen == [cls]


@pytest.mark.parametrize("cls, make, method, id_of", [
    (Order, new_order, "order_id_gen", lambda record: record.order_id),
    (Trade, new_trade, "trade_id_gen", lambda record: record.exec_id),
], ids=["order", "trade"])
def test_the_id_method_patched_on_the_class_is_honoured(env, monkeypatch, cls, make, method, id_of):
    make(cls)
    monkeypatch.setattr(cls, method, classmethod(lambda klass: ("patched", klass)))
    assert id_of(make(cls)) == ("patched", cls)
    monkeypatch.undo()
    assert isinstance(id_of(make(cls)), int)


class IdStoreDown(Exception):
    pass


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), IdStoreDown("id store down")],
                         ids=["KeyboardInterrupt", "an error of its own"])
@pytest.mark.parametrize("cls, method, store", [(Order, "order_id_gen", "_order_id_gen"),
                                                (Trade, "trade_id_gen", "_trade_id_gen")], ids=["order", "trade"])
def test_a_failing_read_of_the_id_iterator_reaches_the_caller(env, cls, method, store, raised):
    def fail(klass):
        raise raised

    # Only a missing iterator is replaced by a fresh one; the class's failing read is not taken for one.
    meta = type("FailingStore", (type(cls),), {store: property(fail)})
    failing = meta("Failing" + cls.__name__, (cls,), {})
    with pytest.raises(type(raised)) as caught:
        getattr(failing, method)()
    assert caught.value is raised


class PlainOrder(Order):
    pass


class PlainTrade(Trade):
    pass


@pytest.mark.parametrize("make_pair, id_key", [
    (lambda: (new_order(Order), new_order(PlainOrder)), "order_id"),
    (lambda: (new_order(Order, LimitOrder(9.5)), new_order(PlainOrder, LimitOrder(9.5))), "order_id"),
    (lambda: (new_trade(Trade), new_trade(PlainTrade)), "trade_id"),
    (lambda: (new_trade(Trade, trade_id=5), new_trade(PlainTrade, trade_id=5)), "trade_id"),
], ids=["market order", "limit order", "trade", "trade with its id"])
def test_the_own_class_gives_every_field_as_a_subclass_does(env, make_pair, id_key):
    own, other = make_pair()
    own_state, other_state = own.get_state(), other.get_state()
    assert list(own_state) == list(other_state)
    for key in own_state:
        if key != id_key:
            assert (key, own_state[key]) == (key, other_state[key])
            assert type(own_state[key]) is type(other_state[key])
    assert isinstance(own_state[id_key], int) and isinstance(other_state[id_key], int)


# ---- loop forms: a method's shared part prepared once per loop -------------------------------------

class OwnBump(probe.Looped):
    def bump(self, amount=1):
        self.total = getattr(self, "total", 0) + 10 * amount


class ThroughSuper(probe.Looped):
    def bump(self, amount=1):
        super().bump(amount)


class PlainBump:
    def bump(self, amount=1):
        self.total = getattr(self, "total", 0) - amount


class LaterReplaced(probe.Looped):
    pass


def shadowed():
    obj = probe.Looped()
    obj.bump = lambda amount=1: setattr(obj, "total", "own attribute")
    return obj


LOOPED = {
    "ours": probe.Looped,
    "subclass's own method": OwnBump,
    "subclass calling ours": ThroughSuper,
    "another class": PlainBump,
    "instance attribute": shadowed,
}


def test_a_loop_prepares_once_and_steps_every_object_of_ours():
    objects = [probe.Looped() for _ in range(5)]
    del probe.prepared[:]
    probe.bump_all(objects, 3)
    probe.bump_all(objects, 0.5)
    assert probe.prepared == [3, 0.5]
    assert [obj.total for obj in objects] == [3.5] * 5


@pytest.mark.parametrize("make", LOOPED.values(), ids=LOOPED.keys())
def test_a_loop_call_does_what_calling_each_object_does(make):
    looped, called = [probe.Looped(), make(), probe.Looped(), make()], [probe.Looped(), make(), probe.Looped(), make()]
    for _ in range(2):  # again, from what the first loop kept
        probe.bump_all(looped, 2)
        for obj in called:
            obj.bump(2)
        assert [obj.total for obj in looped] == [obj.total for obj in called]
    assert looped[0].total == 4


def test_a_method_replaced_on_the_class_after_a_loop_is_called_in_the_next():
    objects = [LaterReplaced(), LaterReplaced()]
    probe.bump_all(objects, 1)
    LaterReplaced.bump = lambda self, amount=1: setattr(self, "total", ("replaced", amount))
    try:
        probe.bump_all(objects, 4)
        assert [obj.total for obj in objects] == [("replaced", 4)] * 2
    finally:
        del LaterReplaced.bump
    for obj in objects:
        obj.total = 0
    probe.bump_all(objects, 1)
    assert [obj.total for obj in objects] == [1, 1]


def test_the_method_called_by_itself_prepares_per_call_and_binds_as_a_def():
    obj = probe.Looped()
    del probe.prepared[:]
    obj.bump()
    obj.bump(2)
    obj.bump(amount=4)
    probe.Looped.bump(obj, 8)
    assert obj.total == 15 and probe.prepared == [1, 2, 4, 8]
    with pytest.raises(TypeError, match=r"bump\(\) takes from 1 to 2 positional arguments but 3 were given"):
        obj.bump(1, 2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'size'"):
        obj.bump(size=1)


def test_a_failing_preparation_stops_the_loop_before_any_step():
    objects = [probe.Looped(), probe.Looped()]
    with pytest.raises(ValueError, match="no bump today"):
        probe.bump_all(objects, "fail")
    assert [vars(obj) for obj in objects] == [{}, {}]


def test_a_failing_step_keeps_the_steps_before_it():
    objects = [probe.Looped(), probe.Looped(), probe.Looped()]
    objects[1].total = "text"
    with pytest.raises(TypeError):
        probe.bump_all(objects, 1)
    assert [vars(obj) for obj in objects] == [{"total": 1}, {"total": "text"}, {}]
