
import numpy as np
import pytest

from tvquant.api.api_base import decorate_api_exc
from tvquant.utils import id_gen, is_valid_price, merge_dicts
from tvquant.utils.arg_checker import verify_that
from tvquant.utils.exception import TVInvalidArgument, is_user_exc, patch_user_exc
from tvquant.utils.i18n import gettext
from tvquant.utils.repr import properties, property_repr


class TestIdGen:
    def test_interleaved_iterators_never_repeat_an_id(self):
        first, second = id_gen(), id_gen()
        drawn = [next(first), next(second), next(first), next(second), next(second)]
        assert len(set(drawn)) == len(drawn)

    def test_fresh_iterator_gives_no_id_an_earlier_one_gave(self):
        earlier = id_gen()
        seen = {next(earlier) for _ in range(50)}
        fresh = id_gen()
        assert seen.isdisjoint(next(fresh) for _ in range(50))

    def test_ids_of_one_iterator_increase(self):
        ids = id_gen()
        a, b, c = next(ids), next(ids), next(ids)
        assert a < b < c


class TestMergeDicts:
    def test_later_mappings_win_and_inputs_are_untouched(self):
        a, b = {"x": 1, "y": 2}, {"y": 3, "z": 4}
        merged = merge_dicts(a, b)
        assert merged == {"x": 1, "y": 3, "z": 4}
        assert a == {"x": 1, "y": 2} and b == {"y": 3, "z": 4}
        assert merged is not a

    def test_no_mappings_give_an_empty_dict(self):
        assert merge_dicts() == {}


@pytest.mark.parametrize("price, valid", [
    (10.5, True), (1, True), (np.float64(3.2), True),
    (0, False), (0.0, False), (-1.0, False), (float("nan"), False), (np.nan, False),
    (float("inf"), False), (None, False), ("10", False), (True, False),
])
def test_is_valid_price(price, valid):
    assert is_valid_price(price) is valid


class Record(object):
    __abandon_properties__ = ["retired"]

    def __init__(self):
        self._quantity = 3
        self.plain_attribute = "not a property"

    @property
    def quantity(self):
        return self._quantity

    @property
    def side(self):
        return "BUY"

    @property
    def _hidden(self):
        return "hidden"

    @property
    def retired(self):
        raise AssertionError("abandoned properties must not be read")

    @property
    def broken(self):
        raise KeyError("no data")

    __repr__ = property_repr


class TestRecordForms:
    def test_properties_lists_public_readable_properties_only(self):
        assert properties(Record()) == {"quantity": 3, "side": "BUY"}

    def test_property_repr_names_the_class_and_its_properties(self):
        text = repr(Record())
        assert text.startswith("Record(") and text.endswith(")")
        assert "quantity=3" in text and "side='BUY'" in text
        assert "_hidden" not in text and "plain_attribute" not in text


class TestUserErrors:
    def test_patch_user_exc_marks_and_returns_the_same_exception(self):
        exc = ValueError("bad key")
        assert not is_user_exc(exc)
        assert patch_user_exc(exc) is exc
        assert is_user_exc(exc)

    def test_decorate_api_exc_keeps_results_and_marks_errors(self):
        @decorate_api_exc
        def api(x, y=1):
            """doc"""
            if x < 0:
                raise ValueError("negative")
            return x + y

        assert api(2, y=3) == 5
        assert api.__name__ == "api" and api.__doc__ == "doc"
        with pytest.raises(ValueError) as info:
            api(-1)
        assert is_user_exc(info.value)

    def test_invalid_argument_carries_its_message(self):
        assert str(TVInvalidArgument("Unknown fields: x")) == "Unknown fields: x"


class TestVerifyThat:
    def test_known_instrument_passes(self, env, make_instrument):
        env.data_proxy.add_instrument(make_instrument("000001.XSHE"))
        verify_that("order_book_id")._is_valid_instrument("set_benchmark", "000001.XSHE")

    @pytest.mark.parametrize("value", ["999999.XSHE", 42, None])
    def test_unknown_or_non_text_value_is_refused_as_user_error(self, env, value):
        with pytest.raises(TVInvalidArgument) as info:
            verify_that("order_book_id")._is_valid_instrument("set_benchmark", value)
        assert is_user_exc(info.value)
        assert "set_benchmark" in str(info.value)


def test_engine_gettext_is_identity():
    assert gettext("Frequency {} is not support.") == "Frequency {} is not support."
