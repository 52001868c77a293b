import enum
import pickle

import pytest

from tvquant import const
from tvquant.const import CustomEnum, DAYS_CNT, POSITION_EFFECT, SIDE


def make_enum(name, members, module="quorvel.mod.stock.utils.const"):
    """Build a CustomEnum subclass the way the system's modules do: through the metaclass."""
    meta = type(CustomEnum)
    namespace = meta.__prepare__(name, (CustomEnum,))
    for member in members:
        namespace[member] = member
    namespace["__module__"] = module
    namespace["__qualname__"] = name
    return meta(name, (CustomEnum,), namespace)


@pytest.fixture
def package_position_effect():
    return make_enum("POSITION_EFFECT", ["OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"])


class TestCrossEnumEquality:
    @pytest.mark.parametrize("name", ["OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"])
    def test_same_name_members_of_two_enumerations_are_equal_and_hash_alike(self, package_position_effect, name):
        engine_member = POSITION_EFFECT[name]
        package_member = package_position_effect[name]
        assert engine_member is not package_member
        assert engine_member == package_member and package_member == engine_member
        assert not (engine_member != package_member)
        assert hash(engine_member) == hash(package_member)

    def test_engine_member_finds_package_key_in_dict_and_set(self, package_position_effect):
        table = {package_position_effect.OPEN: "open", package_position_effect.CLOSE: "close"}
        assert table[POSITION_EFFECT.OPEN] == "open"
        assert POSITION_EFFECT.CLOSE in {package_position_effect.CLOSE}

    @pytest.mark.parametrize("left, right", [
        (POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE),
        (SIDE.BUY, SIDE.SELL),
        (POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY),
    ])
    def test_different_names_are_unequal(self, left, right):
        assert left != right and not (left == right)

    @pytest.mark.parametrize("other", ["OPEN", 0, None, enum.Enum("Plain", "OPEN").OPEN])
    def test_members_never_equal_non_custom_values(self, other):
        assert POSITION_EFFECT.OPEN != other


class TestEnumerationProtocol:
    def test_iteration_follows_definition_order(self, package_position_effect):
        assert [m.name for m in package_position_effect] == ["OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"]
        assert [m.name for m in SIDE] == ["BUY", "SELL"]

    def test_lookup_by_value_and_by_name(self, package_position_effect):
        assert package_position_effect("CLOSE_TODAY") is package_position_effect.CLOSE_TODAY
        assert package_position_effect["CLOSE"] is package_position_effect.CLOSE
        assert package_position_effect.__members__["OPEN"] is package_position_effect.OPEN
        with pytest.raises(KeyError):
            package_position_effect["SHORT"]
        with pytest.raises(ValueError):
            package_position_effect("SHORT")

    def test_class_built_through_metaclass_is_a_custom_enum(self, package_position_effect):
        assert type(package_position_effect) is type(CustomEnum)
        assert issubclass(package_position_effect, CustomEnum)
        assert package_position_effect.__module__ == "quorvel.mod.stock.utils.const"
        assert isinstance(package_position_effect.OPEN, enum.Enum)
        assert package_position_effect.OPEN.value == "OPEN"

    def test_members_survive_pickling_as_the_same_member(self):
        assert pickle.loads(pickle.dumps(SIDE.SELL)) is SIDE.SELL


@pytest.mark.parametrize("enumeration, names", [
    ("SIDE", ["BUY", "SELL"]),
    ("DEFAULT_ACCOUNT_TYPE", ["STOCK", "FUTURE", "OPTION"]),
    ("ORDER_STATUS", ["PENDING_NEW", "ACTIVE", "FILLED", "REJECTED", "PENDING_CANCEL", "CANCELLED"]),
    ("ORDER_TYPE", ["MARKET", "LIMIT"]),
    ("POSITION_EFFECT", ["OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"]),
    ("RUN_TYPE", ["BACKTEST", "PAPER_TRADING", "LIVE_TRADING"]),
    ("EXECUTION_PHASE", ["ON_INIT", "BEFORE_TRADING"]),
    ("BAR_STATUS", ["LIMIT_UP", "LIMIT_DOWN", "NORMAL", "ERROR"]),
    ("EXIT_CODE", ["EXIT_SUCCESS"]),
    ("HEDGE_TYPE", ["SPECULATION"]),
    ("COMMISSION_TYPE", ["BY_MONEY"]),
])
def test_engine_enumerations_offer_the_members_the_system_uses(enumeration, names):
    cls = getattr(const, enumeration)
    assert issubclass(cls, CustomEnum)
    for name in names:
        member = cls.__members__[name]
        assert member.name == name


def test_account_type_names_are_the_account_keys():
    assert [m.name for m in const.DEFAULT_ACCOUNT_TYPE] == ["STOCK", "FUTURE", "OPTION"]


def test_days_a_year_is_a_plain_number_usable_in_arithmetic():
    assert DAYS_CNT.DAYS_A_YEAR / 2 == pytest.approx(182.5)
    assert 1.01 ** (DAYS_CNT.DAYS_A_YEAR / 365) == pytest.approx(1.01)
