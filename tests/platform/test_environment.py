import datetime
import pickle

import pytest

from tvquant.const import DEFAULT_ACCOUNT_TYPE, RUN_TYPE
from tvquant.environment import Environment, RunConfig, make_config
from tvquant.events import EVENT
from tvquant.interface import AbstractFrontendValidator


class TestInstallAndRemove:
    def test_no_environment_outside_a_run(self):
        Environment.del_instance()
        assert not Environment._env
        assert Environment.get_instance() is None

    def test_building_installs_and_del_instance_removes(self):
        try:
            env = Environment(make_config())
            assert Environment.get_instance() is env
            assert Environment._env is env
        finally:
            Environment.del_instance()
        assert not Environment._env

    def test_a_newer_environment_replaces_the_current_one(self):
        try:
            Environment(make_config())
            second = Environment(make_config(frequency="1m"))
            assert Environment.get_instance() is second
        finally:
            Environment.del_instance()

    def test_make_env_fixture_installs_a_configured_run(self, make_env):
        env = make_env(frequency="1m", run_type=RUN_TYPE.PAPER_TRADING, start_date="2024-03-04",
                       end_date="2024-03-08", accounts={"STOCK": 500000, "FUTURE": 200000},
                       current_dt=datetime.datetime(2024, 3, 5, 9, 31))
        assert Environment.get_instance() is env
        base = env.config.base
        assert (base.frequency, base.run_type) == ("1m", RUN_TYPE.PAPER_TRADING)
        assert base.accounts.get("FUTURE") == 200000
        assert env.calendar_dt == env.trading_dt == datetime.datetime(2024, 3, 5, 9, 31)
        days = env.data_proxy.get_trading_dates(base.start_date, base.end_date)
        assert [d.to_pydatetime().day for d in days] == [4, 5, 6, 7, 8]


class TestConfig:
    def test_defaults_of_a_daily_back_test(self):
        config = make_config()
        assert config.base.frequency == "1d"
        assert config.base.run_type == RUN_TYPE.BACKTEST
        assert config.base.accounts == {"STOCK": 1000000}
        assert config.base.resume_mode is False
        assert config.extra.dividend_reinvestment is False

    def test_sections_read_and_write_as_attributes(self):
        config = make_config(benchmark="000300.XSHG", persist=True, extra={"enable_profiler": True})
        assert config.base.benchmark == "000300.XSHG" and config["base"]["persist"] is True
        config.base.benchmark = "000905.XSHG"
        config.extra.profiler_functions = ["f"]
        assert config["base"]["benchmark"] == "000905.XSHG"
        assert config.extra.enable_profiler is True and config.extra["profiler_functions"] == ["f"]

    def test_missing_entry_is_an_attribute_error(self):
        config = make_config()
        assert not hasattr(config.base, "nonexistent")
        with pytest.raises(AttributeError):
            config.extra.nonexistent

    @pytest.mark.parametrize("given, expected", [
        ("2024-01-02", datetime.datetime(2024, 1, 2)),
        (datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2)),
        (datetime.datetime(2024, 1, 2, 9, 31), datetime.datetime(2024, 1, 2, 9, 31)),
    ])
    def test_dates_become_date_times(self, given, expected):
        assert make_config(current_dt=given).base.current_dt == expected

    def test_plain_mapping_is_accepted_and_nested_sections_get_attributes(self):
        try:
            env = Environment({"base": {"frequency": "1m"}, "mod": {"liveflow": {"enabled": True}}})
            assert env.config.base.frequency == "1m"
            assert env.config.mod.liveflow.enabled is True
        finally:
            Environment.del_instance()

    def test_config_pickles_with_its_values(self):
        config = make_config(frequency="1m")
        again = pickle.loads(pickle.dumps(config))
        assert isinstance(again, RunConfig) and again.base.frequency == "1m"


class TestModelRegistry:
    def test_models_registered_by_name_or_member_are_found_by_either(self, env):
        class StockPosition(object):
            pass

        class StockAccount(object):
            pass

        env.set_position_model("STOCK", StockPosition)
        env.set_account_model(DEFAULT_ACCOUNT_TYPE.STOCK, StockAccount)
        assert env.get_position_model(DEFAULT_ACCOUNT_TYPE.STOCK) is StockPosition
        assert env.get_account_model("STOCK") is StockAccount

    def test_unregistered_type_is_a_key_error(self, env):
        with pytest.raises(KeyError):
            env.get_account_model("OPTION")


class TestInstrumentsAndAccountTypes:
    @pytest.mark.parametrize("kind, account_type", [
        ("stock", "STOCK"), ("PublicFund", "STOCK"), ("cbond", "STOCK"), ("repo", "STOCK"),
        ("futures", "FUTURE"), ("com_futures", "FUTURE"), ("bond_futures", "FUTURE"),
        ("option", "OPTION"),
    ])
    def test_account_type_follows_the_instrument_kind(self, env, make_instrument, kind, account_type):
        env.data_proxy.add_instrument(make_instrument("X", type=kind))
        assert env.get_account_type("X") == account_type

    def test_get_instrument_asks_the_data_proxy(self, env, make_instrument):
        instrument = make_instrument("600000.XSHG")
        env.data_proxy.add_instrument(instrument)
        assert env.get_instrument("600000.XSHG") is instrument
        assert env.get_instrument("NOPE") is None

    def test_universe_is_a_copy_in_subscription_order(self, env):
        env.universe = ["B", "A"]
        universe = env.get_universe()
        universe.append("C")
        assert env.get_universe() == ["B", "A"]


class Refuser(AbstractFrontendValidator):
    def __init__(self, allowed):
        self.allowed = allowed
        self.seen = []

    def can_submit_order(self, account, order):
        self.seen.append((account, order))
        return self.allowed

    def can_cancel_order(self, account, order):
        return True


class Order(object):
    order_book_id = "000001.XSHE"


class TestOrderSubmission:
    def test_passing_order_is_announced_then_handed_to_the_broker(self, env, make_instrument):
        env.data_proxy.add_instrument(make_instrument("000001.XSHE"))
        validator = Refuser(True)
        env.add_frontend_validator(validator)
        pending = []
        env.event_bus.add_listener(EVENT.ORDER_PENDING_NEW, lambda e: pending.append((e.order, env.broker.submitted[:])))
        order = Order()
        assert env.submit_order(order) is order
        assert pending == [(order, [])]
        assert env.broker.submitted == [order]
        assert validator.seen == [(None, order)]

    def test_refused_order_is_neither_announced_nor_submitted(self, env, make_instrument):
        env.data_proxy.add_instrument(make_instrument("000001.XSHE"))
        later = Refuser(True)
        env.add_frontend_validator(Refuser(False))
        env.add_frontend_validator(later)
        pending = []
        env.event_bus.add_listener(EVENT.ORDER_PENDING_NEW, pending.append)
        assert env.submit_order(Order()) is None
        assert pending == [] and env.broker.submitted == [] and later.seen == []
