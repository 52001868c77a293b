"""Stand-ins of live and paper runs: user paths, atomic persistence, the simulate service's configuration, the
paper broker's state and the live mod's trade log."""
import json
import os

import pandas as pd
import pytest


class TestUserPaths:
    def test_the_user_folder_follows_home_and_the_current_user(self, tmp_home, monkeypatch):
        from quorvel.mod.talvo.utils import paths
        monkeypatch.setattr(paths.User, "user_id", "alice")
        assert paths.get_user_id() == "alice"
        assert paths.get_user_path() == os.sep.join([str(tmp_home), ".tvquant", "users", "alice"])
        assert paths.get_user_path("persist" + os.sep + "run1").endswith(os.sep.join(["alice", "persist", "run1"]))
        assert not (tmp_home / ".tvquant").exists()

    def test_without_a_user_the_login_name(self, monkeypatch):
        import getpass
        from quorvel.mod.talvo.utils import paths
        monkeypatch.setattr(paths.User, "user_id", None)
        assert paths.get_user_id() == getpass.getuser()
        assert os.path.isdir(paths.WORK_DIR)


class TestAtomicPersistence:
    def test_a_failed_write_keeps_the_earlier_state(self, tmp_path, monkeypatch):
        from tvquant.utils.persisit_helper import DiskPersistProvider
        provider = DiskPersistProvider(str(tmp_path))
        provider.store("portfolio", b"old")

        def failing_fsync(fd):
            raise OSError("disk gone")
        monkeypatch.setattr(os, "fsync", failing_fsync)
        with pytest.raises(OSError, match="disk gone"):
            provider.store("portfolio", b"new")
        assert provider.load("portfolio") == b"old"
        assert os.listdir(tmp_path) == ["portfolio"]

    def test_only_bytes_are_stored(self, tmp_path):
        from tvquant.utils.persisit_helper import DiskPersistProvider
        with pytest.raises(TypeError):
            DiskPersistProvider(str(tmp_path)).store("broker", {"is_running_before": True})
        assert os.listdir(tmp_path) == []


class TestSimulateService:
    def test_fields_and_helpers(self):
        from quorvel.mod.talvo.simulate import SimulateService
        service = SimulateService(None, None, None, None)
        assert (service.stock_market, service.frequency, service.start_time, service.end_time) == (None,) * 4
        assert service.time_delta == pd.Timedelta(minutes=1)
        assert service.map_frequncy == {"DAILY": "1d", "MINUTE": "1m"}

    @pytest.mark.parametrize("market, accounts", [
        ("stock", {"STOCK": 5}), ("fund", {"STOCK": 5}), ("futures", {"FUTURE": 5}),
        ("stkfus", {"STOCK": 5, "FUTURE": 5})])
    def test_the_market_decides_the_accounts(self, market, accounts):
        from quorvel.mod.talvo.simulate import SimulateService
        config = SimulateService(None, None, None, None).gen_mod_config(
            {"base": {"frequency": "1m", "current_dt": pd.Timestamp("2024-06-04 10:00"), "resume_mode": True},
             "mod": {"liveflow": {"enabled": True, "priority": 110}}}, market, 5)
        assert config.base.accounts == accounts
        assert (config.base.frequency, config.base.resume_mode) == ("1m", True)
        assert config.mod.system.lib == "quorvel.mod.talvo.simulate.system_mod"
        assert config.mod.liveflow.lib == "quorvel.mod.liveflow.live_mod"

    def test_an_unknown_market_is_refused(self):
        from quorvel.mod.talvo.simulate import SimulateService
        with pytest.raises(ValueError):
            SimulateService(None, None, None, None).gen_mod_config({}, "bonds", 5)

    def test_trading_days_come_from_the_data_source(self, session_feed):
        from quorvel.mod.talvo.simulate import SimulateService
        service = SimulateService(None, None, None, None)
        assert service._is_trading_day(pd.Timestamp("2024-06-04")) is True
        assert service._is_trading_day(pd.Timestamp("2024-06-08")) is False   # a Saturday
        assert service._is_trading_day(pd.Timestamp("2024-06-10")) is False   # a holiday


class TestPaperBrokerState:
    @pytest.mark.parametrize("state", [b"\x80\x04K\x01.", b'{"is_running_before": 1}', b"[]", b"{}"])
    def test_anything_but_its_json_is_refused(self, env, state):
        from quorvel.mod.talvo.simulate.paper_broker import PaperBroker
        broker = PaperBroker(env, None, None)
        with pytest.raises(ValueError):
            broker.set_state_conf(state)
        assert broker.is_running_before is False

    def test_state_round_trip(self, env):
        from quorvel.mod.talvo.simulate.paper_broker import PaperBroker
        broker = PaperBroker(env, None, None)
        broker.is_running_before = True
        other = PaperBroker(env, None, None)
        other.set_state_conf(broker.get_state())
        assert other.is_running_before is True and json.loads(broker.get_state()) == {"is_running_before": True}


class TestTradeLog:
    def test_each_line_is_appended_whole(self, tmp_path):
        from quorvel.mod.liveflow.live_mod import append_line
        path = str(tmp_path / "trade_logs")
        append_line(path, '{"dt": "2024-06-04 09:31:00"}')
        append_line(path, '{"dt": "2024-06-04 09:32:00"}')
        assert (tmp_path / "trade_logs").read_text() == \
            '{"dt": "2024-06-04 09:31:00"}\n{"dt": "2024-06-04 09:32:00"}\n'
