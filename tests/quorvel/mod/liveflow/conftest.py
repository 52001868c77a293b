"""Fixtures of the live run tests: a fake clock the loop reads through the module's `pd` and `time`, and
services built under the test's HOME."""
import types

import pandas as pd
import pytest


class FakeClock(object):
    """The wall clock of a test: `now` moves only when the loop pauses (or a step says it took time)."""

    def __init__(self, start):
        self.now = pd.Timestamp(start)
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now = self.now + pd.Timedelta(seconds=seconds)

    def advance(self, seconds):
        self.now = self.now + pd.Timedelta(seconds=seconds)


class _Timestamps(object):
    """`pd.Timestamp` whose `now()` is the fake clock's."""

    def __init__(self, clock):
        self._clock = clock

    def __call__(self, *args, **kwargs):
        return pd.Timestamp(*args, **kwargs)

    def now(self):
        return self._clock.now


@pytest.fixture
def liveflow():
    from quorvel.mod.liveflow import liveflow as module
    return module


@pytest.fixture
def fake_clock(liveflow, monkeypatch):
    """Factory: ``fake_clock(start)`` installs a fake clock on the live module and returns it."""
    def install(start):
        clock = FakeClock(start)
        monkeypatch.setattr(liveflow, "pd", types.SimpleNamespace(Timestamp=_Timestamps(clock),
                                                                   Timedelta=pd.Timedelta))
        monkeypatch.setattr(liveflow, "time", types.SimpleNamespace(sleep=clock.sleep))
        return clock
    return install


@pytest.fixture
def user_home(tmp_home, monkeypatch):
    """HOME of the test, with the current user fixed so the persist folders are known."""
    from quorvel.mod.talvo.utils import paths
    monkeypatch.setattr(paths.User, "user_id", "tester")
    return tmp_home


@pytest.fixture
def persist_folder(user_home):
    """Factory: the persist folder of the run ``name`` of the test's user."""
    return lambda name: user_home / ".tvquant" / "users" / "tester" / "persist" / name


# The trading interfaces over their doubles (the terminal and the futures gateway on loopback).
from support.broker_fixtures import futures, logs, rpc, terminal  # noqa: E402,F401  (fixtures)
from support.futures_broker import (  # noqa: E402,F401  (fixtures)
    broker, futures_module, gateway, lists, lists_server)
