"""Fixtures of the trading interface tests: the terminal double with the process's terminal client pointed at it,
the futures broker of the gateway client tests, the broker-side logs and the limiter's clock."""
from support.broker_fixtures import clock, futures, logs, rpc, terminal  # noqa: F401  (fixtures)
from support.futures_broker import (  # noqa: F401  (fixtures)
    broker, futures_module, gateway, lists, lists_server, make_client)
