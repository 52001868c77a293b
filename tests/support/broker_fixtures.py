"""Fixtures of the tests that reach the trading interfaces: the terminal double with the process's terminal client
pointed at it, futures interfaces logged in at the gateway double, the broker-side logs and the limiter's clock.
A conftest imports the ones its tests use."""
import itertools

import pytest

from doubles.terminal import TerminalDouble
from support.broker_terminal import ACCOUNT, MARGIN_TOKEN, ONLINE_ACCOUNTS_REQ, TOKEN, accounts_reply
from support.futures_broker import ACCOUNT as FUTURES_ACCOUNT, BROKER, PASSWORD


@pytest.fixture
def logs():
    """The broker-side system and user logs, empty at the start and the end of the test."""
    from quorvel.utils import logger
    for log in logger.LOGGERS:
        log.clear()
    yield logger
    for log in logger.LOGGERS:
        log.clear()


@pytest.fixture
def terminal():
    """A terminal double that lists the account as a stock (kind "0") and a credit (kind "2") account."""
    double = TerminalDouble()
    double.on(ONLINE_ACCOUNTS_REQ, accounts_reply((ACCOUNT, "0", TOKEN), (ACCOUNT, "2", MARGIN_TOKEN)))
    yield double
    double.close()


@pytest.fixture
def rpc(terminal, monkeypatch):
    """The process's terminal client, connected to the double (`TraderRPC._instance`); closed after the test."""
    from quorvel.mod.tradeapi.api import broker_app
    from quorvel.mod.tradeapi.sdk.gw_client import MorvexClient
    client = MorvexClient(port=terminal.port)
    monkeypatch.setattr(broker_app.TraderRPC, "_instance", client)
    yield client
    client.close()


@pytest.fixture
def futures(broker, monkeypatch, logs):
    """Makes `BrokerFutures` objects of the broker's account, logged in at the gateway double; the logs start
    empty after the login."""
    from quorvel.mod.tradeapi.api import broker_futures
    monkeypatch.setattr(broker_futures, "get_user_id", lambda: "u-futures")
    made = []

    def make(**options):
        api = broker_futures.BrokerFutures(BROKER["qsname"], FUTURES_ACCOUNT, PASSWORD, **options)
        made.append(api)
        for log in logs.LOGGERS:
            log.clear()
        return api

    yield make
    for api in made:
        api._trader_rpc.close()


class FakeClock:
    """The limiter's clock: moves only when a test (or the limiter's sleep) moves it."""

    _starts = itertools.count(1)

    def __init__(self):
        # Far past every window an earlier test opened: limiters live as long as the process.
        self.now = next(self._starts) * 10 ** 6
        self.slept = []

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        self.slept.append(seconds)
        self.now += seconds


@pytest.fixture(autouse=True)
def clock(monkeypatch):
    from quorvel.mod.talvo.utils import ratelimit
    fake = FakeClock()
    monkeypatch.setattr(ratelimit, "now", fake)
    monkeypatch.setattr(ratelimit, "sleep", fake.sleep)
    return fake
