import atexit
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import pytest

# Each test process (every pytest-xdist worker too) gets an empty home of its
# own before anything reads HOME: the client's auth and cache folders under it
# are never the user's, and parallel workers never share them.
_PROCESS_HOME = tempfile.mkdtemp(prefix="quorvel-test-home-")
os.environ["HOME"] = os.environ["USERPROFILE"] = _PROCESS_HOME
atexit.register(shutil.rmtree, _PROCESS_HOME, ignore_errors=True)

ROOT = pathlib.Path(__file__).resolve().parents[1]
STAGE = ROOT / "build" / "stage"
# The staged build holds the modules and the stand-ins; the stand-in sources
# come after it so a stand-in test can run before anything is built.
sys.path[:0] = [str(STAGE), str(ROOT / "platform")]


def pytest_collection_modifyitems(items):
    """The slow tests (building the wheels) are handed out first: under pytest-xdist they then run beside the
    rest of the suite instead of after it."""
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)


# ---- subprocesses -------------------------------------------------------------

@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter that sees the staged package.

    HOME points to a temporary folder unless `env` overrides it; returns the
    completed process (stdout, stderr, returncode)."""
    def run(code, env=None, check=True):
        full_env = dict(os.environ)
        full_env["PYTHONPATH"] = os.pathsep.join([str(STAGE), str(ROOT / "platform")])
        full_env["HOME"] = str(tmp_path)
        full_env.update(env or {})
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env,
                                timeout=120)
        if check and result.returncode != 0:
            raise AssertionError(f"subprocess failed:\n{result.stderr}")
        return result
    return run


# ---- ids ----------------------------------------------------------------------

@pytest.fixture(autouse=True)
def fresh_record_ids():
    """Each test starts as a process that has restored no ids: ids one test restores do not lift the ids
    another test draws from an iterator it sets."""
    try:
        import _qv_probe
    except ImportError:  # the stand-in tests also run before anything is built
        yield
        return
    _qv_probe.forget_restored_ids()
    yield


# ---- platform stand-in fixtures: begin --------------------------------------------------------
# make_env(**kwargs) -> Environment   installs a run environment with fake services; removed after the test
# env -> Environment                   make_env() with the defaults
# recorded_logs -> module              the engine's recording loggers, emptied before and after the test
# tmp_home -> pathlib.Path             HOME (and USERPROFILE) pointed at an empty temporary folder
# make_instrument(order_book_id, type="stock", **fields) -> Instrument   a package instrument record

@pytest.fixture
def make_env():
    """Factory: ``make_env(frequency=..., run_type=..., start_date=..., end_date=..., accounts=...,
    current_dt=..., trading_dates=..., instruments=..., **config)`` installs and returns an
    Environment built by ``tvquant.testing.install_environment``; the current environment is
    dropped when the test ends."""
    from tvquant.environment import Environment
    from tvquant.testing import install_environment

    yield install_environment
    Environment.del_instance()


@pytest.fixture
def env(make_env):
    """An installed environment with the default daily back-test configuration."""
    return make_env()


@pytest.fixture
def recorded_logs():
    """The engine's logger module with every recording logger (and the broker-side ones) reset."""
    from tvquant.utils import logger
    from quorvel.utils import logger as broker_logger

    def reset():
        logger.reset_all()
        for each in broker_logger.LOGGERS:
            each.reset()

    reset()
    yield logger
    reset()


@pytest.fixture
def tmp_home(tmp_path, monkeypatch):
    """An empty folder set as the user's home directory for the test."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setenv("USERPROFILE", str(home))
    return home


@pytest.fixture
def make_instrument():
    """Factory of package instrument records; the symbol defaults to the code."""
    from quorvel.mod.stock.model import Instrument

    def make(order_book_id, type="stock", **fields):
        record = {"order_book_id": order_book_id, "symbol": order_book_id, "type": type}
        record.update(fields)
        return Instrument(record)

    return make

# ---- platform stand-in fixtures: end ----------------------------------------------------------


@pytest.fixture
def environment_only_through(monkeypatch):
    """Factory: ``environment_only_through(module, env)`` drops the current run and rebinds ``module``'s own
    ``Environment`` to a class whose ``get_instance()`` answers ``env``, so only code that reaches the run
    through the module's name still finds it."""
    from tvquant.environment import Environment

    def pin(module, env):
        class Pinned(object):
            @staticmethod
            def get_instance():
                return env

        Environment.del_instance()
        monkeypatch.setattr(module, "Environment", Pinned)
        return env

    return pin


# ---- the data-service double ------------------------------------------------------------------

# The test-support modules (`support.*`) are importable by the tests that extend them.
sys.path.append(str(ROOT / "tests"))
from support.data_service_fixtures import (  # noqa: E402,F401  (fixtures)
    data_service_session, data_service, client_folders, tv_api, signed_in_tv_api, make_client)
from support.feed_store import session_feed  # noqa: E402,F401  (fixture)
from support.store_roots import sample_feed, sample_data  # noqa: E402,F401  (fixtures)
from support.fs_calls import fs_calls  # noqa: E402,F401  (fixture)
