"""The run's persist folder: construction and its signal-mode guard, the last run time, task records, the
snapshot and the trade log."""
import datetime
import json
import os
import pathlib
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest



@pytest.fixture
def make_service(liveflow, user_home):
    def make(name="run1", signal_mode=True, **kwargs):
        values = dict(stock_market="STOCK", frequency="MINUTE", start_time=pd.Timedelta("04:00:00"),
                      end_time=pd.Timedelta("15:30:00"), name=name, source_code="", capital_base=100000,
                      benchmark="000300.SH", signal_mode=signal_mode)
        values.update(kwargs)
        return liveflow.LiveflowService(**values)
    return make


class TestConstruction:
    def test_the_folder_and_its_attributes_are_made(self, make_service, user_home, persist_folder):
        service = make_service()
        folder = persist_folder("run1")
        assert service.persist_path == str(folder)
        assert (folder / "__attrs__").read_text() == '{"signal_mode": true}'
        assert (service.name, service.frequency, service.stock_market, service.capital_base, service.benchmark,
                service.trade_api, service.signal_mode) == ("run1", "MINUTE", "STOCK", 100000, "000300.SH",
                                                            None, True)
        assert service.start_time == pd.Timedelta("04:00:00") and service.end_time == pd.Timedelta("15:30:00")

    @pytest.mark.parametrize("stored, given, accepted", [
        (None, False, True), (None, True, True),        # a fresh folder takes either
        (True, True, True), (True, False, False), (False, True, False), (False, False, True),
        ("absent", True, True), ("absent", False, False),  # a file without the entry means true
    ])
    def test_signal_mode_guard(self, make_service, user_home, stored, given, accepted, persist_folder):
        folder = persist_folder("run1")
        if stored is not None:
            folder.mkdir(parents=True)
            (folder / "__attrs__").write_text(json.dumps({} if stored == "absent" else {"signal_mode": stored}))
        before = (folder / "__attrs__").read_bytes() if stored is not None else None
        if accepted:
            assert make_service(signal_mode=given).signal_mode is given
        else:
            with pytest.raises(AssertionError) as failure:
                make_service(signal_mode=given)
            assert str(failure.value) == "该策略原signal_mode与传入不匹配"
            assert (folder / "__attrs__").read_bytes() == before

    def test_the_guard_holds_under_optimised_python(self, user_home, tmp_path, persist_folder):
        folder = persist_folder("run1")
        folder.mkdir(parents=True)
        (folder / "__attrs__").write_text('{"signal_mode": true}')
        code = ("from quorvel.mod.talvo.utils import paths; paths.User.user_id = 'tester'\n"
                "from quorvel.mod.liveflow.liveflow import LiveflowService\n"
                "try:\n"
                "    LiveflowService('STOCK', 'DAILY', None, None, 'run1', '', 1, None, None, False)\n"
                "except AssertionError as e:\n"
                "    print('refused', e)\n")
        root = pathlib.Path(__file__).resolve().parents[4]
        python_path = os.pathsep.join([str(root / "build" / "stage"), str(root / "platform")])
        result = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=120,
                                env=dict(os.environ, HOME=str(user_home), PYTHONPATH=python_path))
        assert result.stdout.strip() == "refused 该策略原signal_mode与传入不匹配", result.stderr


class TestRunRecords:
    def test_task_records_and_the_last_run_time(self, make_service, user_home, persist_folder):
        from quorvel.mod.talvo.utils.paths import get_user_id
        service = make_service()
        assert service.last_run_dt is None
        first = service.get_task_async(pd.Timestamp("2024-06-04 09:31:00"))
        assert list(first.items()) == [("_id", "run1"), ("user_id", get_user_id()), ("benchmark", "000300.SH"),
                                       ("non_init", True)]
        assert service.last_run_dt == pd.Timestamp("2024-06-04 09:31:00")
        assert service.get_task_async(pd.Timestamp("2024-06-04 09:32:00.500000"))["non_init"] is False
        assert (persist_folder("run1") / "__attrs__").read_text() == \
            '{"signal_mode": true, "last_run_dt": "2024-06-04 09:32:00.500000"}'

    def test_a_text_time_is_stored_unchanged(self, make_service):
        service = make_service()
        service.get_task_async("2024-06-04 10:00")
        assert service.attrs["last_run_dt"] == "2024-06-04 10:00"
        assert service.last_run_dt == pd.Timestamp("2024-06-04 10:00")

    def test_a_bad_time_text_fails_the_read(self, make_service):
        service = make_service()
        service.attrs["last_run_dt"] = "not a time"
        with pytest.raises(ValueError):
            service.last_run_dt

    def test_persist_gives_a_new_snapshot_each_read(self, make_service, liveflow):
        service = make_service()
        first, second = service.persist, service.persist
        assert first is not second and isinstance(first, liveflow.ZqPaper)
        assert (first.stock_market, first.frequency, first.paper_id, first.capital_base) == \
            ("STOCK", "MINUTE", "run1", 100000)


def write_log(folder, text):
    (folder / "trade_logs").write_text(text, encoding="utf-8")


class TestTradeLogs:
    LINES = ['{"dt": "2024-06-04 10:00:00", "n": 1}', '{"dt": "2024-06-04 09:31:00", "n": 2}',
             '{"dt": "2024-06-04 10:00:00", "n": 3}', '{"dt": "2024-06-04 14:59:00", "n": 4}']

    @pytest.fixture
    def service(self, make_service, user_home, persist_folder):
        service = make_service()
        write_log(persist_folder("run1"), "\n".join(self.LINES) + "\n")
        return service

    @pytest.mark.parametrize("start, end, numbers", [
        (None, None, [2, 1, 3, 4]),
        ("2024-06-04 10:00", "2024-06-04 10:00", [1, 3]),
        ("2024-06-04 10:00:01", None, [4]),
        (None, pd.Timestamp("2024-06-04 09:31"), [2]),
        ("", "", [2, 1, 3, 4]),
    ])
    def test_bounds_and_order(self, service, start, end, numbers):
        entries = service.get_tradelogs(start, end)
        assert [e["n"] for e in entries] == numbers
        assert all(isinstance(e["dt"], pd.Timestamp) for e in entries)

    def test_blank_lines_and_a_torn_last_line_are_skipped(self, service, user_home, recorded_logs, persist_folder):
        write_log(persist_folder("run1"),
                  self.LINES[0] + "\n\n   \n" + self.LINES[1] + "\n" + '{"dt": "2024-06-04 11:0')
        assert [e["n"] for e in service.get_tradelogs()] == [2, 1]
        warnings = recorded_logs.basic_system_log.messages("warn")
        assert len(warnings) == 1 and '{"dt": "2024-06-04 11:0' in warnings[0]

    def test_a_complete_last_line_without_line_end_counts(self, service, user_home, persist_folder):
        write_log(persist_folder("run1"), self.LINES[0] + "\n" + self.LINES[3])
        assert [e["n"] for e in service.get_tradelogs()] == [1, 4]

    @pytest.mark.parametrize("text, error", [
        ('{"dt": "2024-06-04"\n{"dt": "2024-06-05"}\n', json.JSONDecodeError),   # a bad line inside
        ('{"n": 1}\n', KeyError),                                               # no dt
        ('{"dt": "no time"}\n', ValueError),
    ])
    def test_other_bad_lines_fail_the_call(self, service, user_home, text, error, persist_folder):
        write_log(persist_folder("run1"), text)
        with pytest.raises(error):
            service.get_tradelogs()

    def test_a_missing_log_is_an_error(self, make_service):
        with pytest.raises(FileNotFoundError):
            make_service(name="empty").get_tradelogs()


def tree(folder):
    """Every path under ``folder`` with the bytes of each file, to show that nothing changed."""
    return {str(p.relative_to(folder)): (p.read_bytes() if p.is_file() else None) for p in folder.rglob("*")}


class TestRunNames:
    @pytest.mark.parametrize("name", ["", ".", "..", "../../other-user/persist/victim", "/abs/victim", "a/b",
                                      "run\0x"])
    def test_a_name_outside_one_folder_is_refused(self, make_service, user_home, name):
        user_home.joinpath("elsewhere").mkdir()
        before = tree(user_home)
        with pytest.raises(ValueError, match="cannot name a persist folder") as refused:
            make_service(name=name)
        assert repr(name) in str(refused.value)
        assert tree(user_home) == before

    @pytest.mark.parametrize("name", ["run.1", "..run", "策略 一", "a\\b"])
    def test_other_names_are_folders_of_their_own(self, make_service, persist_folder, name):
        service = make_service(name=name)
        assert service.persist_path == str(persist_folder(name))
        assert (persist_folder(name) / "__attrs__").exists()


class TestStoredLastRunTime:
    @pytest.mark.parametrize("value", [None, 1717484460, 1.5, "NaT", "", "not a time", ["2024-06-04"]])
    def test_a_value_that_is_no_date_time_text_is_refused(self, make_service, persist_folder, value):
        service = make_service()
        attrs = persist_folder("run1") / "__attrs__"
        attrs.write_text(json.dumps({"signal_mode": True, "last_run_dt": value}))
        with pytest.raises(ValueError) as refused:
            service.last_run_dt
        assert str(attrs) in str(refused.value) and repr(value) in str(refused.value)
        with pytest.raises(ValueError):  # the loop meets it before any step
            service.start([], True)
        assert json.loads(attrs.read_text())["last_run_dt"] == value


# Values that are not a step's time, and the error of each entry that records one: get_task_async takes a
# date-time text too (stored unchanged), run_one a timestamp only.
NOT_TIMES = [
    ("not a time", ValueError, TypeError),
    ("1/3", ValueError, TypeError),                        # read by the time library as 3 January of the year 1
    ("10:00", ValueError, TypeError),                      # today's 10:00, whichever day it is read on
    ("now", ValueError, TypeError),
    ("", ValueError, TypeError),
    ("2024-02-30 10:00", ValueError, TypeError),
    ("2024-06-04 10:00+08:00", ValueError, TypeError),    # the run's times are local, without a zone
    ("２０２４-06-04 10:00", ValueError, TypeError),
    ("2024-06-04 10:00\ud800", ValueError, TypeError),
    (pd.Timestamp("2024-06-04 10:00", tz="Asia/Shanghai"), ValueError, ValueError),
    (pd.NaT, ValueError, ValueError),
    (np.datetime64("NaT"), ValueError, ValueError),
    (12345, TypeError, TypeError),
    (20240604, TypeError, TypeError),
    (None, TypeError, TypeError),
    (datetime.date(2024, 6, 4), TypeError, TypeError),
]


class TestStepTimes:
    @pytest.fixture
    def stepped(self, make_service, liveflow, monkeypatch, persist_folder):
        """A run with one committed step at 10:00; its engine runs are counted."""
        runs = []
        monkeypatch.setattr(liveflow, "main", types.SimpleNamespace(
            run=lambda config, source_code=None: runs.append(config["base"]["current_dt"])))
        service = make_service()
        service.gen_mod_config = lambda cfg, market, capital, source_code=None: cfg
        first = pd.Timestamp("2024-06-04 10:00")
        service.run_one(first, service.get_task_async(first))
        return types.SimpleNamespace(service=service, runs=runs, folder=persist_folder("run1"))

    @pytest.mark.parametrize("entry", ["get_task_async", "run_one"])
    @pytest.mark.parametrize("value, by_task, by_step", NOT_TIMES, ids=[repr(v) for v, _, _ in NOT_TIMES])
    def test_a_value_that_is_not_a_time_is_refused_before_anything_is_recorded(
            self, stepped, make_service, recorded_logs, entry, value, by_task, by_step):
        service, before = stepped.service, tree(stepped.folder)
        recorded_logs.basic_system_log.clear()
        task = {"_id": "run1", "user_id": "tester", "benchmark": None, "non_init": False}
        with pytest.raises(by_task if entry == "get_task_async" else by_step, match="is not a time") as refused:
            if entry == "get_task_async":
                service.get_task_async(value)
            else:
                service.run_one(value, task)
        assert repr(value) in str(refused.value)
        assert tree(stepped.folder) == before and recorded_logs.basic_system_log.records == []
        assert task == {"_id": "run1", "user_id": "tester", "benchmark": None, "non_init": False}
        # The run starts again from its last step, and goes on.
        stepped.service = service = None  # its folder's lock goes with it
        restarted = make_service()
        assert restarted.last_run_dt == pd.Timestamp("2024-06-04 10:00")
        later = pd.Timestamp("2024-06-04 10:01")
        restarted.run_one(later, restarted.get_task_async(later))
        assert stepped.runs == [pd.Timestamp("2024-06-04 10:00"), later]
        assert restarted.last_run_dt == later

    @pytest.mark.parametrize("value", ["2024-06-04 10:01", "2024-06-04T10:01:00", "2024-06-04 10:01:00.250000",
                                       datetime.datetime(2024, 6, 4, 10, 1), np.datetime64("2024-06-04T10:01")])
    def test_a_time_or_a_date_time_text_is_recorded_as_its_text(self, stepped, value):
        stepped.service.get_task_async(value)
        assert stepped.service.attrs["last_run_dt"] == str(value)
        assert stepped.service.last_run_dt == pd.Timestamp(value)


class TestResumeNeedsItsState:
    def test_a_run_that_stepped_without_its_portfolio_file_is_refused(self, make_service, persist_folder):
        folder = persist_folder("run1")
        folder.mkdir(parents=True)
        (folder / "__attrs__").write_text('{"signal_mode": true, "last_run_dt": "2024-06-04 10:00:00"}')
        (folder / "broker").write_text('{"is_running_before": true}')
        service = make_service()
        before = tree(folder)
        with pytest.raises(FileNotFoundError) as refused:
            service.get_task_async(pd.Timestamp("2024-06-04 10:01"))
        assert str(folder / "portfolio") in str(refused.value)
        assert tree(folder) == before

    def test_a_run_whose_steps_all_failed_starts_afresh(self, make_service, persist_folder, liveflow, monkeypatch):
        import types
        service = make_service()
        failing = types.SimpleNamespace(run=lambda config, source_code=None: 1 / 0)
        monkeypatch.setattr(liveflow, "main", failing)
        first = pd.Timestamp("2024-06-04 10:00")
        with pytest.raises(ZeroDivisionError):
            service.run_one(first, service.get_task_async(first))
        assert service.last_run_dt == first  # a failed step counts as run
        task = service.get_task_async(pd.Timestamp("2024-06-04 10:01"))  # no book was ever saved: not refused
        assert task["non_init"] is False


class TestAttributePaths:
    @pytest.mark.parametrize("kind", ["bytes", "path", "text"])
    def test_a_path_names_its_file_as_the_host_does(self, liveflow, tmp_path, monkeypatch, kind):
        monkeypatch.chdir(tmp_path)
        path = {"bytes": b"rel.json", "path": pathlib.Path("rel.json"), "text": "rel.json"}[kind]
        attrs = liveflow.JSONAttrs(path)
        attrs["k"] = 1
        assert os.listdir(tmp_path) == ["rel.json"] and attrs.read() == {"k": 1}

    def test_a_surrogate_escaped_name(self, liveflow, tmp_path):
        raw = os.fsencode(str(tmp_path)) + b"/caf\xe9.json"  # not UTF-8
        for path in (raw, os.fsdecode(raw)):
            attrs = liveflow.JSONAttrs(path)
            attrs["n"] = len(attrs.read()) + 1
        assert os.listdir(os.fsencode(str(tmp_path))) == [b"caf\xe9.json"]
        assert liveflow.JSONAttrs(raw).read() == {"n": 2}


class TestOneFolderForTheServicesLife:
    @pytest.mark.parametrize("change", ["user", "home"])
    def test_steps_after_a_change_of_user_or_home_use_the_folder_built_with(
            self, make_service, persist_folder, monkeypatch, tmp_path, liveflow, change):
        from quorvel.mod.talvo.utils import paths
        service = make_service()
        folder = persist_folder("run1")
        if change == "user":
            monkeypatch.setattr(paths.User, "user_id", "someone else")
        else:
            monkeypatch.setenv("HOME", str(tmp_path / "elsewhere"))
        seen = []
        monkeypatch.setattr(liveflow, "main", types.SimpleNamespace(
            run=lambda config, source_code=None: seen.append(config["mod"]["liveflow"]["persist_path"])))
        service.gen_mod_config = lambda cfg, market, capital, source_code=None: cfg
        dt = pd.Timestamp("2024-06-04 09:31:00")
        service.run_one(dt, service.get_task_async(dt))
        assert service.persist_path == str(folder)
        assert seen == [str(folder / ".step")]
        assert json.loads((folder / "__attrs__").read_text())["last_run_dt"] == str(dt)
        assert service.last_run_dt == dt
        assert not (tmp_path / "elsewhere").exists()
        assert not persist_folder("run1").parent.parent.with_name("someone else").exists()


class TestStepFolderContent:
    def test_a_step_carries_only_the_runs_state_files(self, make_service, persist_folder):
        service = make_service()
        folder = persist_folder("run1")
        (folder / "portfolio").write_bytes(b"{}")
        (folder / "broker").write_bytes(b"{}")
        # what attribute writes killed before their rename leave, in this and an older version's naming
        (folder / ".__attrs__.tmp77-1").write_text("{")
        (folder / "__attrs__.tmp77-2").write_text("{")
        service.get_task_async(pd.Timestamp("2024-06-04 09:31:00"))
        assert sorted(p.name for p in (folder / ".step").iterdir()) == ["__step__", "broker", "portfolio"]


class TestTwoStartsAtOnce:
    def test_a_folder_made_by_the_other_start_meanwhile_is_no_error(self, liveflow, make_service, persist_folder,
                                                                     monkeypatch):
        """The other run makes the folder between this one's look and its own creation."""
        folder = persist_folder("raced")
        real_makedirs = os.makedirs

        def makedirs_after_the_other(path, *args, **kwargs):
            real_makedirs(path)  # the other start's creation
            return real_makedirs(path, *args, **kwargs)
        proxy = types.SimpleNamespace(**{n: getattr(os, n) for n in dir(os) if not n.startswith("__")})
        proxy.makedirs = makedirs_after_the_other
        monkeypatch.setattr(liveflow, "os", proxy)
        service = make_service("raced")
        assert service.persist_path == str(folder) and (folder / "__attrs__").exists()

    def test_the_start_that_loses_the_race_gets_the_locks_error(self, make_service, persist_folder):
        first = make_service("raced")
        with pytest.raises(RuntimeError, match="is in use by another run of the same name"):
            make_service("raced")
        del first
