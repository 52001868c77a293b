"""One live step: the configuration handed to the launcher, the log lines, the timing record and the
failure path; RunTime; and liveflow_trade's schedule lookup."""
import os
import sys
import types

import pandas as pd
import pytest

DT = pd.Timestamp("2024-06-04 09:31:00")


def nested_items(value):
    """A mapping's entries in order, nested mappings too, so key order is compared."""
    if isinstance(value, dict):
        return [(k, nested_items(v)) for k, v in value.items()]
    return value


@pytest.fixture
def service(liveflow, user_home):
    return liveflow.LiveflowService("STOCK", "MINUTE", pd.Timedelta("04:00:00"), pd.Timedelta("15:30:00"),
                                    "run1", "SOURCE", 250000, "000300.SH", trade_api="API", signal_mode=True)


@pytest.fixture
def launcher(liveflow, monkeypatch, fake_clock):
    """main.run and gen_mod_config recorded; the clock moves 2.5 s while the engine runs."""
    clock = fake_clock(DT + pd.Timedelta(seconds=1))
    calls = []

    def run(config, source_code=None):
        calls.append(("run", config, source_code))
        clock.advance(2.5)
        if launcher_state.get("fail"):
            raise launcher_state["fail"]

    launcher_state = {}
    monkeypatch.setattr(liveflow, "main", types.SimpleNamespace(run=run))
    return types.SimpleNamespace(calls=calls, state=launcher_state, clock=clock)


def record_generation(service, calls):
    def gen_mod_config(cfg, market, capital, source_code=None):
        calls.append(("gen", cfg, market, capital, source_code))
        return "CONFIG"
    service.gen_mod_config = gen_mod_config


def task(**overrides):
    record = {"_id": "run1", "user_id": "tester", "benchmark": "000300.SH", "non_init": True}
    record.update(overrides)
    return record


class TestStepConfiguration:
    def test_the_partial_configuration_in_order(self, service, launcher, user_home):
        record_generation(service, launcher.calls)
        record = task()
        service.run_one(DT, record)
        (_, cfg, market, capital, source), (_, config, run_source) = launcher.calls
        assert nested_items(cfg) == [
            ("base", [("frequency", "1m"), ("start_date", DT), ("end_date", DT), ("benchmark", "000300.SH"),
                      ("current_dt", DT), ("resume_mode", True), ("persist", True),
                      ("persist_mode", "on_normal_exit")]),
            ("extra", [("force_run_init_when_pt_resume", True)]),
            ("mod", [("talvo", [("enable_kafka_sink", False)]),
                     ("liveflow", [("enabled", True), ("priority", 110),
                                   ("persist_path", os.path.join(service.persist_path, ".step")),
                                   ("trade_api", "API"), ("signal_mode", True)])])]
        assert (market, capital, source, config, run_source) == ("stock", 250000, "SOURCE", "CONFIG", "SOURCE")
        assert record == {"benchmark": "000300.SH", "non_init": True}  # _id and user_id taken out
        # the engine ran in the step's own folder, which the commit has taken in
        assert not os.path.exists(os.path.join(service.persist_path, ".step"))
        assert service.last_run_dt == DT

    def test_an_unknown_frequency_word_goes_on_as_none(self, service, launcher):
        record_generation(service, launcher.calls)
        service.frequency = "HOURLY"
        service.run_one(DT, task(benchmark=None))
        base = launcher.calls[0][1]["base"]
        assert base["frequency"] is None and base["benchmark"] is None

    def test_the_real_generation_enables_the_live_mod(self, service, launcher):
        service.run_one(DT, task())
        config = launcher.calls[0][1]
        assert config.mod.liveflow.lib == "quorvel.mod.liveflow.live_mod"
        assert config.base.accounts == {"STOCK": 250000} and config.base.current_dt == DT


class TestStepLogs:
    def test_a_successful_step_logs_three_lines(self, service, launcher, recorded_logs):
        record_generation(service, launcher.calls)
        service.run_one(DT, task())
        records = recorded_logs.basic_system_log.records
        assert [(r.level, r.message) for r in records] == [
            ("INFO", "start run liveflow(run1, 2024-06-04 09:31:00, tester)"),
            ("INFO", "end run liveflow(run1, 2024-06-04 09:31:00, tester)"),
            ("INFO", "liveflow_run_time_delta")]
        timing = records[2].kwargs["extra"]
        assert list(timing.items()) == [
            ("run_delta", 3.5), ("run_target_dt", "2024-06-04 09:31:00"), ("run_end_dt", "2024-06-04 09:31:03.500000"),
            ("backtest_id", "run1"), ("usetime", 2.5), ("user_id", "tester"), ("market", "STOCK"),
            ("frequency", "MINUTE"), ("status", "success")]

    def test_a_step_ending_before_its_time_has_a_negative_delta(self, service, launcher, recorded_logs):
        record_generation(service, launcher.calls)
        service.run_one(DT + pd.Timedelta(minutes=1), task())
        assert recorded_logs.basic_system_log.records[-1].kwargs["extra"]["run_delta"] == -56.5

    @pytest.mark.parametrize("failure", [RuntimeError("engine down"), KeyboardInterrupt()])
    def test_a_failed_run_is_logged_and_raised_again(self, service, launcher, recorded_logs, failure):
        record_generation(service, launcher.calls)
        launcher.state["fail"] = failure
        with pytest.raises(type(failure)) as raised:
            service.run_one(DT, task())
        assert raised.value is failure
        records = recorded_logs.basic_system_log.records
        assert [r.message for r in records[:2]] == ["start run liveflow(run1, 2024-06-04 09:31:00, tester)",
                                                    "fail run liveflow(run1, 2024-06-04 09:31:00, tester)"]
        assert records[2].level == "WARNING" and records[2].message.startswith("Traceback (most recent call last)")
        assert type(failure).__name__ in records[2].message
        assert records[3].kwargs["extra"]["status"] == "fail"

    def test_a_task_without_non_init_fails_inside_the_step(self, service, launcher, recorded_logs):
        record = task()
        del record["non_init"]
        with pytest.raises(KeyError):
            service.run_one(DT, record)
        assert launcher.calls == []
        messages = recorded_logs.basic_system_log.messages()
        assert messages[1] == "fail run liveflow(run1, 2024-06-04 09:31:00, tester)"
        assert recorded_logs.basic_system_log.records[-1].kwargs["extra"]["status"] == "fail"

    @pytest.mark.parametrize("missing", ["_id", "user_id"])
    def test_a_task_without_its_id_fails_before_anything_is_logged(self, service, launcher, recorded_logs,
                                                                    missing):
        record = task()
        del record[missing]
        with pytest.raises(KeyError):
            service.run_one(DT, record)
        assert recorded_logs.basic_system_log.records == []

    def test_a_failing_failure_path_still_writes_the_timing_record(self, service, launcher, recorded_logs,
                                                                   monkeypatch, liveflow):
        launcher.state["fail"] = RuntimeError("engine down")
        logger = recorded_logs.basic_system_log

        def broken_warn(*args, **kwargs):
            raise OSError("log disk full")
        monkeypatch.setattr(logger, "warn", broken_warn)
        with pytest.raises(OSError, match="log disk full"):
            service.run_one(DT, task())
        assert logger.records[-1].kwargs["extra"]["status"] == "start"


class TestRunTime:
    def test_switches_the_folder_and_back(self, liveflow, user_home, monkeypatch):
        from quorvel.mod.talvo.utils import paths
        monkeypatch.setattr(sys, "path", [p for p in sys.path if p != ""])
        monkeypatch.chdir(paths.WORK_DIR)
        runtime = liveflow.RunTime("alice")
        assert paths.User.user_id == "alice"
        folder = user_home / ".tvquant" / "users" / "alice"
        folder.mkdir(parents=True)
        with runtime as bound:
            assert bound is None
            assert os.getcwd() == str(folder)
            assert sys.path[0] == ""
        assert os.getcwd() == paths.WORK_DIR
        with runtime:
            pass
        assert sys.path.count("") == 1

    def test_an_empty_entry_elsewhere_is_left_in_place(self, liveflow, user_home, monkeypatch):
        from quorvel.mod.talvo.utils import paths
        monkeypatch.setattr(sys, "path", ["/a", "", "/b"])
        monkeypatch.chdir(paths.WORK_DIR)
        (user_home / ".tvquant" / "users" / "bob").mkdir(parents=True)
        with liveflow.RunTime("bob"):
            assert sys.path == ["/a", "", "/b"]

    def test_a_failure_inside_the_block_continues_after_it(self, liveflow, user_home, monkeypatch):
        from quorvel.mod.talvo.utils import paths
        monkeypatch.setattr(sys, "path", list(sys.path))
        monkeypatch.chdir(paths.WORK_DIR)
        (user_home / ".tvquant" / "users" / "carol").mkdir(parents=True)
        with pytest.raises(ZeroDivisionError):
            with liveflow.RunTime("carol"):
                1 / 0
        assert os.getcwd() == paths.WORK_DIR

    def test_a_missing_user_folder_fails_at_entry(self, liveflow, user_home, monkeypatch):
        from quorvel.mod.talvo.utils import paths
        monkeypatch.setattr(sys, "path", [p for p in sys.path if p != ""])
        monkeypatch.chdir(paths.WORK_DIR)
        with pytest.raises(FileNotFoundError):
            liveflow.RunTime("nobody").__enter__()
        assert "" not in sys.path and paths.User.user_id == "nobody"


class TestLiveflowTrade:
    KW = dict(name="run1", source_code="", capital_base=1, benchmark=None)

    def test_the_schedule_table(self, liveflow):
        conf = liveflow.runtime_conf
        assert list(conf) == ["STOCK", "FUTURES", "STKFUS", "FUND"]
        assert list(conf["FUND"]) == ["DAILY"]
        assert conf["STOCK"]["DAILY"] == ["04:00:00", "15:30:00", ["04:00:00", "09:00:00", "09:01:00", "09:26:00",
                                                                   "09:30:00", "09:31:00", "15:15:00", "15:30:00"]]
        assert conf["STKFUS"]["DAILY"] == conf["FUTURES"]["DAILY"] and len(conf["FUTURES"]["DAILY"][2]) == 11
        assert conf["FUTURES"]["MINUTE"] == ["04:00:00", "21:01:00", []]

    def test_a_dry_run_builds_the_service_only(self, liveflow, user_home, recorded_logs):
        service = liveflow.liveflow_trade("FUTURES", "DAILY", True, **self.KW)
        assert isinstance(service, liveflow.LiveflowService)
        assert (service.stock_market, service.frequency, service.start_time, service.end_time) == \
            ("FUTURES", "DAILY", pd.Timedelta("04:00:00"), pd.Timedelta("21:01:00"))
        assert service.last_run_dt is None and recorded_logs.basic_system_log.records == []

    @pytest.mark.parametrize("args, key", [(("FUND", "MINUTE"), "MINUTE"), (("stock",), "stock")])
    def test_a_missing_schedule_is_a_key_error(self, liveflow, user_home, args, key):
        with pytest.raises(KeyError) as failure:
            liveflow.liveflow_trade(*args, dry_run=True, **self.KW)
        assert failure.value.args == (key,)

    def test_a_repeated_schedule_keyword_fails_before_construction(self, liveflow, user_home):
        with pytest.raises(TypeError, match="multiple values for keyword argument 'start_time'"):
            liveflow.liveflow_trade(dry_run=True, start_time=1, **self.KW)
        assert not (user_home / ".tvquant").exists()

    def test_at_most_four_positional_arguments(self, liveflow, user_home):
        with pytest.raises(TypeError, match="takes from 0 to 4 positional arguments but 5 were given"):
            liveflow.liveflow_trade("STOCK", "DAILY", True, False, "extra", **self.KW)
