"""The bar and tick views keep their fields in the instance dictionary and are built by calling the class.

Both are read and written there directly only where nothing else could take part: a subclass's descriptors and
attribute hooks, a dictionary held elsewhere, and changes made to the classes afterwards are honoured as plain
attribute access and the host's call of a class honour them."""
import functools

import pytest

from quorvel.mod.stock.bar import BarObject
from quorvel.mod.stock.tick import TickObject

BAR_FIELDS = ["_dt", "_data", "_prev_close", "_prev_settlement", "_basis_spread", "_limit_up", "_limit_down",
              "_BarObject__internal_limit_up", "_BarObject__internal_limit_down", "_instrument"]
TICK_FIELDS = ["_order_book_id", "_tick"]

# view: (class, the arguments of a view over a record, the field holding the record, the fields in order)
VIEWS = {
    "bar": (BarObject, lambda stock, record: (stock, record), "_data", BAR_FIELDS),
    "tick": (TickObject, lambda stock, record: (stock.order_book_id, record), "_tick", TICK_FIELDS),
}


@pytest.fixture(params=sorted(VIEWS))
def view(request, make_instrument):
    """(class, make(record, of=class), record field, fields) for one view; make.arguments(record) gives the
    constructor's arguments."""
    cls, arguments, record_field, fields = VIEWS[request.param]
    stock = make_instrument("000001.XSHE")

    def make(record, of=cls):
        return of(*make.arguments(record))
    make.arguments = lambda record: arguments(stock, record)
    return cls, make, record_field, fields


def record():
    return {"open": 10.1, "close": 10.3, "volume": 1000}


class TestSubclassesTakePart:
    def test_a_property_of_the_record_field_takes_the_assignment_and_the_reads(self, view):
        cls, make, record_field, fields = view
        assigned = []
        sub = type("Sub", (cls,), {record_field: property(lambda self: {"close": 99.0},
                                                          lambda self, value: assigned.append(value))})
        given = record()
        made = make(given, sub)
        assert assigned == [given]
        assert made.close == 99.0
        assert list(made.__dict__) == [name for name in fields if name != record_field]

    def test_a_slot_of_the_record_field_holds_it_outside_the_dictionary(self, view):
        cls, make, record_field, fields = view
        sub = type("Sub", (cls,), {"__slots__": (record_field,)})
        given = record()
        made = make(given, sub)
        assert made.close == 10.3 and getattr(made, record_field) is given
        assert list(made.__dict__) == [name for name in fields if name != record_field]

    def test_setattr_of_a_subclass_sees_every_assignment_in_order(self, view):
        cls, make, _, fields = view
        seen = []

        def __setattr__(self, name, value):
            seen.append(name)
            cls.__setattr__(self, name, value)
        made = make(record(), type("Sub", (cls,), {"__setattr__": __setattr__}))
        assert seen == fields and list(made.__dict__) == fields

    def test_getattribute_of_a_subclass_answers_the_reads(self, view):
        cls, make, record_field, _ = view

        def __getattribute__(self, name):
            if name == record_field:
                return {"close": 42.0}
            return cls.__getattribute__(self, name)
        made = make(record(), type("Sub", (cls,), {"__getattribute__": __getattribute__}))
        assert made.close == 42.0

    def test_a_class_attribute_yields_to_the_instance_and_then_answers(self, view):
        cls, make, record_field, _ = view
        made = make(record(), type("Sub", (cls,), {record_field: {"close": 1.0}}))
        assert made.close == 10.3
        del made.__dict__[record_field]
        assert made.close == 1.0

    def test_getattr_of_a_subclass_answers_a_missing_field(self, view):
        cls, make, record_field, _ = view
        made = make(record(), type("Sub", (cls,), {"__getattr__": lambda self, name: {"close": 7.0}}))
        del made.__dict__[record_field]
        assert made.close == 7.0


class TestTheInstanceDictionary:
    def test_a_missing_field_raises_the_hosts_attribute_error(self, view):
        cls, make, record_field, _ = view
        made = make(record())
        del made.__dict__[record_field]
        with pytest.raises(AttributeError, match="^'{}' object has no attribute '{}'$".format(cls.__name__,
                                                                                             record_field)):
            made.close

    def test_initialising_again_keeps_the_dictionary_its_order_and_other_entries(self, view):
        cls, make, record_field, fields = view
        made = make(record())
        dictionary = made.__dict__
        made.note = "kept"
        other = {"close": 11.0}
        made.__init__(*make.arguments(other))
        assert made.__dict__ is dictionary
        assert list(made.__dict__) == fields + ["note"]
        assert getattr(made, record_field) is other and made.close == 11.0

    def test_a_dictionary_taken_before_initialisation_is_the_one_filled(self, view):
        cls, make, record_field, fields = view
        taken = []

        def __new__(sub, *args, **kwargs):
            instance = cls.__new__(sub)
            taken.append(instance.__dict__)
            return instance
        made = make(record(), type("Sub", (cls,), {"__new__": __new__}))
        assert made.__dict__ is taken[0] and list(taken[0]) == fields



class TestLaterChangesToTheClass:
    def test_a_property_put_on_the_class_is_read_and_its_removal_too(self, view, monkeypatch):
        cls, make, record_field, _ = view
        made = make(record())
        assert made.close == 10.3
        monkeypatch.setattr(cls, record_field, property(lambda self: {"close": 5.0}), raising=False)
        assert made.close == 5.0
        monkeypatch.undo()
        assert made.close == 10.3

    def test_a_replaced_init_is_the_one_called(self, view, monkeypatch):
        cls, make, _, _ = view
        calls = []
        monkeypatch.setattr(cls, "__init__", lambda self, *args: calls.append(args))
        made = make(record())
        assert type(made) is cls and made.__dict__ == {} and len(calls) == 1
        monkeypatch.undo()
        assert make(record()).close == 10.3

    def test_a_replaced_init_returning_a_value_fails_as_the_host_says(self, view, monkeypatch):
        cls, make, _, _ = view
        monkeypatch.setattr(cls, "__init__", lambda self, *args: 1)
        with pytest.raises(TypeError, match=r"^__init__\(\) should return None, not 'int'$"):
            make(record())

    @pytest.mark.parametrize("module, cls", [("bar", "BarObject"), ("tick", "TickObject")])
    def test_a_new_given_to_the_class_is_the_one_called(self, run_python, module, cls):
        # In a process of its own: once a class has had a __new__ of its own, the host no longer calls
        # object.__new__ without the arguments, even after the __new__ is deleted.
        result = run_python(
            "from quorvel.mod.stock.{} import {} as View\n"
            "View.__new__ = staticmethod(lambda cls, *args: 'made by __new__')\n"
            "print(View(1, 2))".format(module, cls))
        assert result.stdout == "made by __new__\n"

    def test_an_abstract_class_is_refused_as_the_host_refuses_it(self, view, monkeypatch):
        cls, make, _, _ = view
        monkeypatch.setattr(cls, "__abstractmethods__", frozenset({"close"}), raising=False)
        with pytest.raises(TypeError, match="^Can't instantiate abstract class {} with abstract method close$"
                           .format(cls.__name__)):
            make(record())


class Missing(dict):
    """A record that answers any field it lacks."""

    def __missing__(self, key):
        return "missing " + key


class Subscripted(object):
    """A record that is no dictionary at all."""

    def __getitem__(self, key):
        if key == "close":
            return 12.5
        raise KeyError(key)


class TestRecordsAreSubscripted:
    @pytest.mark.parametrize("name", ["close", "high_limit"])
    def test_missing_of_a_dictionary_subclass_answers(self, view, name):
        _, make, _, _ = view
        assert getattr(make(Missing()), name) == "missing " + name

    def test_a_record_of_another_kind_is_subscripted(self, view):
        _, make, _, _ = view
        made = make(Subscripted())
        assert made.close == 12.5
        with pytest.raises(KeyError):
            made.open

    def test_a_plain_dictionary_lacking_a_field_raises_the_hosts_key_error(self, view):
        _, make, _, _ = view
        with pytest.raises(KeyError) as raised:
            make({}).close
        assert raised.value.args == ("close",)


def outcome(call):
    """What a call gives: the view's fields in order, or the error's type and text."""
    try:
        made = call()
    except Exception as error:
        return type(error), str(error)
    return list(made.__dict__.items())


# form: a call of `of` with the view's arguments (args) and the same by parameter name (keywords)
CALL_FORMS = {
    "positional": lambda of, args, keywords: of(*args),
    "keywords": lambda of, args, keywords: of(**keywords),
    "unpacked": lambda of, args, keywords: of(*args[:1], **dict(list(keywords.items())[1:])),
    "partial": lambda of, args, keywords: functools.partial(of, args[0])(*args[1:]),
    "partial by keyword": lambda of, args, keywords: functools.partial(of, args[0])(**dict(list(keywords.items())[1:])),
    "missing": lambda of, args, keywords: of(),
    "too many": lambda of, args, keywords: of(*range(9)),
    "unknown keyword": lambda of, args, keywords: of(*args, colour="red"),
    "repeated": lambda of, args, keywords: of(*args, **{next(iter(keywords)): args[0]}),
}
PARAMETERS = {BarObject: ["instrument", "data"], TickObject: ["order_book_id", "tick"]}


class TestCallsOfTheClass:
    @pytest.mark.parametrize("form", CALL_FORMS)
    def test_every_form_gives_what_the_hosts_call_of_the_class_gives(self, view, form):
        cls, make, _, _ = view
        # A subclass is called the host's way (type.__call__); both run the same __init__.
        plain = type(cls.__name__, (cls,), {})
        args = make.arguments(record())
        keywords = dict(zip(PARAMETERS[cls], args))
        direct = outcome(lambda: CALL_FORMS[form](cls, args, keywords))
        assert direct == outcome(lambda: CALL_FORMS[form](plain, args, keywords))
        if form in ("positional", "keywords", "unpacked", "partial", "partial by keyword"):
            assert [name for name, _ in direct] == view[3]
        else:
            assert direct[0] is TypeError and direct[1].startswith("{}.__init__() ".format(cls.__name__))
