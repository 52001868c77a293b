import copy
import datetime
import pickle

import pandas as pd
import pytest

from quorvel.mod.stock.utils.custom_bar import DateTime

UTC8 = datetime.timezone(datetime.timedelta(hours=8))


class TestConstruction:
    def test_bar_name_defaults_to_none_and_is_an_ordinary_attribute(self):
        dt = DateTime(2024, 3, 5, 9, 26)
        assert dt.bar_name is None
        dt.bar_name = "open_auction"
        assert dt.__dict__ == {"bar_name": "open_auction"}
        assert isinstance(dt, datetime.datetime)

    def test_every_base_argument_passes_through_by_position_or_keyword(self):
        dt = DateTime(2024, 3, 5, 9, 26, 45, 123, UTC8, fold=1, bar_name="x")
        fields = (dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.microsecond)
        assert fields == (2024, 3, 5, 9, 26, 45, 123)
        assert dt.tzinfo is UTC8 and dt.fold == 1 and dt.bar_name == "x"
        assert DateTime(year=2024, month=3, day=5).hour == 0

    def test_the_callers_keywords_are_left_unchanged(self):
        keywords = {"hour": 9, "bar_name": "open_auction"}
        DateTime(2024, 3, 5, **keywords)
        assert keywords == {"hour": 9, "bar_name": "open_auction"}

    @pytest.mark.parametrize("args", [(2024, 13, 1), (2024, 2, 30), (2024, 1, 1, 24)])
    def test_base_errors_propagate(self, args):
        with pytest.raises(ValueError):
            DateTime(*args)

    def test_equal_hash_and_key_of_a_plain_date_time_whatever_the_bar_name(self):
        plain = datetime.datetime(2024, 3, 5, 9, 26)
        named = DateTime(2024, 3, 5, 9, 26, bar_name="open_auction")
        assert named == plain and hash(named) == hash(plain)
        assert {plain: "event"}[named] == "event"
        assert named < datetime.datetime(2024, 3, 5, 9, 27)


class TestReplace:
    def test_keeps_bar_name_and_changes_only_the_given_fields(self):
        dt = DateTime(2024, 3, 5, 9, 26, bar_name="open_auction")
        moved = dt.replace(day=6)
        assert type(moved) is DateTime and moved == datetime.datetime(2024, 3, 6, 9, 26)
        assert moved.bar_name == "open_auction"
        same = dt.replace()
        assert same == dt and same is not dt and same.bar_name == "open_auction"

    def test_zero_is_a_value_and_only_none_keeps_a_field(self):
        dt = DateTime(2024, 3, 5, 9, 26, 45, 7)
        assert dt.replace(minute=0, second=0, microsecond=0) == datetime.datetime(2024, 3, 5, 9, 0)
        assert dt.replace(None, None, None, 10) == datetime.datetime(2024, 3, 5, 10, 26, 45, 7)

    @pytest.mark.parametrize("tzinfo, expected", [
        (True, UTC8), (None, None), (datetime.timezone.utc, datetime.timezone.utc)])
    def test_zone_kept_only_by_the_value_true(self, tzinfo, expected):
        assert DateTime(2024, 3, 5, tzinfo=UTC8).replace(tzinfo=tzinfo).tzinfo is expected

    def test_a_merely_true_zone_argument_is_used_as_given(self):
        with pytest.raises(TypeError):
            DateTime(2024, 3, 5, tzinfo=UTC8).replace(tzinfo=1)

    def test_a_subclass_stays_that_subclass(self):
        class Sub(DateTime):
            pass
        assert type(Sub(2024, 3, 5, bar_name="b").replace(day=6)) is Sub

    def test_there_is_no_fold_parameter_and_invalid_days_fail(self):
        dt = DateTime(2024, 1, 31)
        with pytest.raises(TypeError):
            dt.replace(fold=1)
        with pytest.raises(ValueError):
            dt.replace(month=2)

    def test_documentation(self):
        assert DateTime.replace.__doc__ == "Return a new datetime with new values for the specified fields."


class TestMakeDt:
    def test_without_delta_keeps_the_clock_to_the_second(self):
        made = DateTime.make_dt(datetime.datetime(2024, 3, 5, 9, 26, 45, 123, tzinfo=UTC8), bar_name="open_auction")
        assert type(made) is DateTime and made.bar_name == "open_auction"
        assert (made, made.microsecond, made.tzinfo) == (datetime.datetime(2024, 3, 5, 9, 26, 45), 0, None)

    @pytest.mark.parametrize("delta, clock", [
        ("15:00:00", (15, 0, 0)),
        ("9:5:7", (9, 5, 7)),
        (" 09: 05 :07 ", (9, 5, 7)),
        ("", (9, 26, 45)),
        (None, (9, 26, 45)),
    ])
    def test_delta_replaces_the_clock_time(self, delta, clock):
        made = DateTime.make_dt(pd.Timestamp("2024-03-05 09:26:45"), delta)
        assert (made.year, made.month, made.day) == (2024, 3, 5)
        assert (made.hour, made.minute, made.second) == clock and made.bar_name is None

    @pytest.mark.parametrize("delta, error", [
        ("15:00", ValueError), ("15:00:00:00", ValueError), ("15:0a:00", ValueError), ("25:00:00", ValueError),
        (1500, AttributeError),
    ])
    def test_bad_clock_times_fail(self, delta, error):
        with pytest.raises(error):
            DateTime.make_dt(datetime.datetime(2024, 3, 5), delta)

    def test_a_value_without_date_time_fields_fails(self):
        with pytest.raises(AttributeError):
            DateTime.make_dt(datetime.date(2024, 3, 5))

    def test_called_on_a_subclass_makes_that_subclass(self):
        class Sub(DateTime):
            pass
        assert type(Sub.make_dt(datetime.datetime(2024, 3, 5))) is Sub


class TestValuesTheBaseMakes:
    @pytest.mark.parametrize("make", [
        lambda dt: dt + datetime.timedelta(minutes=1),
        lambda dt: dt - datetime.timedelta(minutes=1),
        copy.copy,
        copy.deepcopy,
        lambda dt: pickle.loads(pickle.dumps(dt)),
        lambda dt: pickle.loads(pickle.dumps(dt, protocol=0)),
    ])
    def test_carry_no_bar_name(self, make):
        dt = DateTime(2024, 3, 5, 9, 26, tzinfo=UTC8, bar_name="open_auction")
        made = make(dt)
        assert type(made) is DateTime and made.bar_name is None
        assert made.tzinfo is not None and abs(made - dt) <= datetime.timedelta(minutes=1)

    def test_alternative_constructors_give_this_class(self):
        assert type(DateTime.now()) is DateTime and DateTime.now().bar_name is None
        assert DateTime.fromisoformat("2024-03-05T09:26:00") == datetime.datetime(2024, 3, 5, 9, 26)


def test_module_binds_the_datetime_module_then_its_class():
    from quorvel.mod.stock.utils import custom_bar
    assert [name for name in vars(custom_bar) if not name.startswith("__")] == ["datetime", "DateTime"]
    assert custom_bar.datetime is datetime and DateTime.__bases__ == (datetime.datetime,)
