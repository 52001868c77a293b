import datetime
import importlib
import math
import sys
import types

import pytest

from tvquant.const import POSITION_EFFECT, SIDE

PACKAGES = [
    "quorvel", "quorvel.utils", "quorvel.mod", "quorvel.mod.stock", "quorvel.mod.stock.utils",
    "quorvel.mod.stock.data", "quorvel.mod.stock.decider", "quorvel.mod.stock.frontend_validator",
    "quorvel.mod.stock.position_model", "quorvel.mod.stock.account_model", "quorvel.mod.stock.api",
    "quorvel.mod.stock_paper", "quorvel.mod.talvo", "quorvel.mod.talvo.utils", "quorvel.mod.talvo.data",
    "quorvel.mod.talvo.api", "quorvel.mod.talvo.research", "quorvel.mod.talvo.research.normal_query",
    "quorvel.mod.talvo.modules", "quorvel.mod.talvo.modules.zqcelery_utils", "quorvel.mod.tradeapi",
    "quorvel.mod.tradeapi.api", "quorvel.mod.tradeapi.sdk", "quorvel.mod.tradeapi.sdk.common",
    "quorvel.mod.tradeapi.sdk.protogen", "quorvel.mod.tradeapi.ctp", "quorvel.mod.liveflow",
    "quorvel.mod.analyser",
]


@pytest.mark.parametrize("name", PACKAGES)
def test_every_package_of_the_tree_imports_as_a_package(name):
    module = importlib.import_module(name)
    assert hasattr(module, "__path__")


def test_package_version_is_a_dotted_text():
    import quorvel
    assert isinstance(quorvel.__version__, str)
    assert all(part.isdigit() for part in quorvel.__version__.split("."))


def test_package_translation_keeps_text_and_placeholders():
    from quorvel.mod.stock.utils.i18n import gettext
    text = "Order Creation Failed: limit order price {limit_price} is higher than limit up {limit_up}."
    assert gettext(text) == text
    assert gettext(text).format(limit_price=11, limit_up=10).endswith("limit up 10.")


class TestUpdateInvalidNan:
    @staticmethod
    def holding_with(getter):
        from quorvel.mod.stock.utils import update_invalid_nan

        class Holding(object):
            value = property(update_invalid_nan(getter))
        return Holding()

    @pytest.mark.parametrize("result", [12.5, 0, -3, 7])
    def test_valid_numbers_pass_unchanged(self, result):
        value = self.holding_with(lambda self: result).value
        assert value == result and type(value) is type(result)

    @pytest.mark.parametrize("result", [None, float("inf"), float("-inf"), float("nan")])
    def test_results_standing_for_no_value_read_as_nan(self, result):
        assert math.isnan(self.holding_with(lambda self: result).value)

    def test_division_by_zero_reads_as_nan(self):
        assert math.isnan(self.holding_with(lambda self: (10.0 - 9.0) / 0.0).value)

    def test_other_errors_propagate(self):
        def getter(self):
            raise KeyError("price")
        with pytest.raises(KeyError):
            self.holding_with(getter).value

    def test_wrapper_keeps_the_getter_identity(self):
        from quorvel.mod.stock.utils import update_invalid_nan

        def market_value(self):
            """[float] 市值"""
            return 1.0
        wrapped = update_invalid_nan(market_value)
        assert wrapped.__name__ == "market_value" and wrapped.__doc__ == "[float] 市值"


class TestSimulationEventSource:
    def test_stock_minutes_of_a_day_in_order(self):
        from quorvel.mod.stock.simulation_event_source import SimulationEventSource
        source = SimulationEventSource(env=None)
        minutes = source._get_trading_minutes(datetime.datetime(2024, 1, 2))
        assert len(minutes) == 240
        assert minutes == sorted(minutes)
        assert (minutes[0], minutes[119], minutes[120], minutes[-1]) == (
            datetime.datetime(2024, 1, 2, 9, 31), datetime.datetime(2024, 1, 2, 11, 30),
            datetime.datetime(2024, 1, 2, 13, 1), datetime.datetime(2024, 1, 2, 15, 0))
        assert datetime.datetime(2024, 1, 2, 12, 0) not in minutes
        assert minutes.index(datetime.datetime(2024, 1, 2, 10, 0)) == 29

    def test_a_date_without_time_gives_the_same_minutes(self):
        from quorvel.mod.stock.simulation_event_source import SimulationEventSource
        source = SimulationEventSource(env=None)
        assert source._get_trading_minutes(datetime.date(2024, 1, 2)) == \
            source._get_trading_minutes(datetime.datetime(2024, 1, 2, 20, 0))

    def test_environment_is_kept_and_other_minute_lists_can_be_given(self, env):
        from quorvel.mod.stock.simulation_event_source import SimulationEventSource
        night = [datetime.datetime(2024, 1, 1, 21, 1), datetime.datetime(2024, 1, 2, 15, 0)]
        asked = []
        source = SimulationEventSource(env, trading_minutes=lambda date: asked.append(date) or tuple(night))
        assert source._env is env
        assert source._get_trading_minutes(datetime.datetime(2024, 1, 2)) == night
        assert asked == [datetime.datetime(2024, 1, 2)]


class FakeOrder(object):
    created = []

    @classmethod
    def __from_create__(cls, order_book_id, quantity, side, style, position_effect):
        order = cls()
        order.order_book_id, order.quantity, order.side = order_book_id, quantity, side
        order.style, order.position_effect = style, position_effect
        cls.created.append(order)
        return order


@pytest.fixture
def package_order(monkeypatch):
    module = types.ModuleType("quorvel.mod.stock.order")
    module.Order = FakeOrder
    FakeOrder.created = []
    monkeypatch.setitem(sys.modules, "quorvel.mod.stock.order", module)
    return FakeOrder


class TestOrderShares:
    @pytest.mark.parametrize("amount, quantity, side, effect", [
        (300, 300, SIDE.BUY, POSITION_EFFECT.OPEN),
        (-200, 200, SIDE.SELL, POSITION_EFFECT.CLOSE),
        (150.7, 150, SIDE.BUY, POSITION_EFFECT.OPEN),
    ])
    def test_order_is_created_and_submitted(self, env, make_instrument, package_order, amount, quantity, side, effect):
        from quorvel.mod.stock.api.api_equity import order_shares
        env.data_proxy.add_instrument(make_instrument("000001.XSHE"))
        style = object()
        order = order_shares("000001.XSHE", amount, style=style)
        assert order is package_order.created[-1]
        assert (order.order_book_id, order.quantity, order.side, order.position_effect, order.style) == (
            "000001.XSHE", quantity, side, effect, style)
        assert env.broker.submitted == [order]

    def test_zero_amount_places_nothing(self, env, package_order):
        from quorvel.mod.stock.api.api_equity import order_shares
        assert order_shares("000001.XSHE", 0) is None
        assert package_order.created == [] and env.broker.submitted == []

    def test_refused_order_returns_none(self, env, make_instrument, package_order):
        from quorvel.mod.stock.api.api_equity import order_shares

        class Refuse(object):
            def can_submit_order(self, account, order):
                return False
        env.data_proxy.add_instrument(make_instrument("000001.XSHE"))
        env.add_frontend_validator(Refuse())
        assert order_shares("000001.XSHE", 100) is None
        assert env.broker.submitted == []
