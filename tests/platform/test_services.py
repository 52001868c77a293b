import datetime
import sys
import types

import pytest

from tvquant.core.bar_dict_price_board import BarDictPriceBoard
from tvquant.data.base_data_source import BaseDataSource
from tvquant.environment import Environment, make_config
from tvquant.interface import AbstractFrontendValidator, AbstractMod, AbstractPriceBoard
from tvquant.mod import ModHandler
from tvquant.model.bar import BarMap
from tvquant.utils.persisit_helper import DiskPersistProvider


class TestDiskPersistProvider:
    def test_stored_bytes_load_back_from_a_new_provider(self, tmp_path):
        path = tmp_path / "persist" / "run1"
        DiskPersistProvider(str(path)).store("portfolio", b"\x00state\xff")
        assert DiskPersistProvider(str(path)).load("portfolio") == b"\x00state\xff"
        assert (path / "portfolio").is_file()

    def test_missing_key_or_folder_loads_none(self, tmp_path):
        assert DiskPersistProvider(str(tmp_path / "absent")).load("broker") is None
        provider = DiskPersistProvider(str(tmp_path))
        provider.store("portfolio", b"x")
        assert provider.load("broker") is None

    def test_store_replaces_the_earlier_value(self, tmp_path):
        provider = DiskPersistProvider(str(tmp_path))
        provider.store("broker", b"old")
        provider.store("broker", b"new")
        assert provider.load("broker") == b"new"


class RecordingMod(AbstractMod):
    log = []

    def __init__(self, name):
        self.name = name

    def start_up(self, env, mod_config):
        RecordingMod.log.append(("start", self.name, env, mod_config.get("setting")))

    def tear_down(self, code, exception=None):
        RecordingMod.log.append(("tear_down", self.name, code))
        return {"from": self.name} if self.name == "analyser" else None


@pytest.fixture
def mod_libs(monkeypatch):
    RecordingMod.log = []
    for name in ["analyser", "live", "sink"]:
        module = types.ModuleType("fake_mod_" + name)
        module.load_mod = (lambda n: lambda: RecordingMod(n))(name)
        monkeypatch.setitem(sys.modules, module.__name__, module)
    return RecordingMod.log


class TestModHandler:
    def test_enabled_mods_start_by_priority_and_tear_down_in_reverse(self, mod_libs, recorded_logs):
        config = make_config(mod={
            "sink": {"enabled": True, "lib": "fake_mod_sink", "priority": 300, "setting": "s"},
            "analyser": {"enabled": True, "lib": "fake_mod_analyser", "priority": 100},
            "live": {"enabled": False, "lib": "fake_mod_live"},
            "unknown": {"enabled": True},
        })
        try:
            env = Environment(config)
            handler = ModHandler()
            handler.set_env(env)
            assert handler.mod_names == ["analyser", "sink"]
            handler.start_up()
            result = handler.tear_down("EXIT_SUCCESS")
        finally:
            Environment.del_instance()
        assert mod_libs == [
            ("start", "analyser", env, None), ("start", "sink", env, "s"),
            ("tear_down", "sink", "EXIT_SUCCESS"), ("tear_down", "analyser", "EXIT_SUCCESS"),
        ]
        assert result == {"from": "analyser"}
        assert any("unknown" in str(m) for m in recorded_logs.system_log.messages("warn"))

    def test_no_mod_section_loads_nothing(self, env):
        handler = ModHandler()
        handler.set_env(env)
        handler.start_up()
        assert handler.mod_names == [] and handler.tear_down("EXIT_SUCCESS") is None


@pytest.mark.parametrize("base", [AbstractMod, AbstractFrontendValidator, AbstractPriceBoard])
def test_interfaces_cannot_be_instantiated_without_their_operations(base):
    with pytest.raises(TypeError):
        base()


class Bar(object):
    def __init__(self, last, high_limit, low_limit):
        self.last, self.high_limit, self.low_limit = last, high_limit, low_limit


class TestBarDictPriceBoard:
    def test_prices_come_from_the_bar_map_the_environment_holds_at_call_time(self, env):
        board = BarDictPriceBoard()
        assert board._env is env
        env.bar_dict = {"A": Bar(10.0, 11.0, 9.0)}
        assert (board.get_last_price("A"), board.get_limit_up("A"), board.get_limit_down("A")) == (10.0, 11.0, 9.0)
        env.set_bar_dict({"A": Bar(10.5, 11.0, 9.0)})
        assert board._bar_dict is env.bar_dict
        assert board.get_last_price("A") == 10.5

    def test_a_board_made_before_the_environment_reads_the_one_installed_later(self, make_env):
        Environment.del_instance()
        board = BarDictPriceBoard()
        assert board._env is None
        env = make_env()
        assert board._env is env
        env.bar_dict = {"A": Bar(10.0, 11.0, 9.0)}
        assert board.get_last_price("A") == 10.0


class TestFakeDataSourceOffsetBars:
    def test_answers_the_record_set_for_exactly_those_arguments_and_records_every_call(self):
        from tvquant.testing import FakeDataSource
        source = FakeDataSource()
        source.set_offset_bar("A", 100, "1m", 1, {"open": 2.0})
        assert source.get_offset_bars("A", 100, "1m", 1) == {"open": 2.0}
        assert source.get_offset_bars("A", 100, "1m") == {}
        assert source.get_offset_bars("A", 100, "1d", offset=1) == {}
        assert source.calls == [("get_offset_bars", ("A", 100, "1m", 1)), ("get_offset_bars", ("A", 100, "1m", 0)),
                                ("get_offset_bars", ("A", 100, "1d", 1))]


class TestEngineBarMap:
    def test_bars_are_asked_once_per_code_and_time(self, env):
        bar = Bar(1, 2, 0)
        env.data_proxy.set_bar("A", bar, frequency="1m")
        bar_map = BarMap(env.data_proxy, "1m")
        assert bar_map.dt is None
        t = datetime.datetime(2024, 1, 2, 9, 31)
        bar_map.update_dt(t)
        assert bar_map["A"] is bar and bar_map["A"] is bar
        asked = [c for c in env.data_proxy.calls if c[0] == "get_bar"]
        assert asked == [("get_bar", ("A", t, "1m"))]
        bar_map.update_dt(t)
        bar_map["A"]
        assert len([c for c in env.data_proxy.calls if c[0] == "get_bar"]) == 2


class Catalogue(object):
    def __init__(self, instruments):
        self._list = instruments

    def get_all_instruments(self):
        return list(self._list)


class Source(BaseDataSource):
    def __init__(self, instruments):
        self._instruments = Catalogue(instruments)


def test_data_source_base_serves_its_catalogue_in_order():
    assert Source(["b", "a", "b"]).get_all_instruments() == ["b", "a", "b"]


def test_data_source_base_can_be_made_bare_through_new():
    source = BaseDataSource.__new__(Source)
    source._instruments = Catalogue(["x"])
    assert source.get_all_instruments() == ["x"]
