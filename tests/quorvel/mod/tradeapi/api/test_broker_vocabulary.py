"""quorvel.mod.tradeapi.api.broker_app: sides, market tables, price types, the terminal client accessor and the
call limiter."""
import enum
import socket
import threading
import time

import pytest

from quorvel.mod.tradeapi.api import broker_app
from quorvel.mod.tradeapi.api.broker_app import MARKET, PRICETYPE, SIDE, SideMixin, TraderRPC, rate_limit
from quorvel.mod.talvo.utils.ratelimit import RateLimitException
from doubles.threads import GUARD, join


def test_the_module_exports_the_trading_object_alone_and_binds_the_rest_by_name():
    assert broker_app.__all__ == ["TradeAPI"]
    for name in ("SIDE", "MARKET", "PRICETYPE", "TraderRPC", "SideMixin", "rate_limit", "NameDict", "system_log",
                 "TradeException"):
        assert hasattr(broker_app, name)
    assert broker_app.TradeAPI.SIDE is SIDE and broker_app.TradeAPI.MARKET is MARKET
    assert broker_app.TradeAPI.PRICETYPE is PRICETYPE


def test_sides_are_an_enumeration_over_the_mixin_in_their_order():
    assert issubclass(SIDE, SideMixin) and issubclass(SIDE, enum.Enum)
    assert [(m.name, m.value) for m in SIDE] == [
        ("BUY", 0), ("SALE", 1), ("PURCHASE", 4), ("REDEEM", 5), ("FINANCE_BUY", 6), ("STOCK_SALE", 7),
        ("SALE_REPAY", 8), ("BUY_REPAY", 9), ("DIRECT_REPAY", 10), ("STOCK_REPAY", 11),
        ("STOCK_REPAY_TRANSFER", 14), ("STOCK_LEFT_TRANSFER", 15), ("IPO", 16)]


@pytest.mark.parametrize("num, name", [
    (0, "BUY"), (16, "IPO"), (7, "STOCK_SALE"), (True, "SALE"), (2, 2), (12, 12), ("1", "1"), (None, None),
])
def test_revert_gives_the_member_name_or_the_value_itself(num, name):
    assert SIDE.revert(num) == name
    assert type(SIDE.revert(num)) is type(name)


def test_revert_absorbs_only_the_missing_member():
    class Broken(SideMixin, enum.Enum):
        A = 1

        @classmethod
        def _missing_(cls, value):
            raise KeyError(value)

    with pytest.raises(KeyError):
        Broken.revert(5)


@pytest.mark.parametrize("code, suffix", [
    ("600000", "SH"), ("000001", "SZ"), ("300750", "SZ"), ("159915", "SZ"), ("110011", "SH"), ("510300", "SH"),
    ("688001", "SH"), ("689009", "SH"), ("830799", "BJ"), ("430047", "BJ"), ("900901", "BJ"),
    ("5", None), ("50", "SH"), ("688", None), ("6881", "SH"), ("600000.SH", None), ("200002", None),
    ("010107", None), ("131810", None), ("700001", None), ("", None),
])
def test_market_revert_matches_whole_bare_codes(code, suffix):
    assert MARKET.revert(code) == suffix


@pytest.mark.parametrize("code, number", [
    ("000001.SZ", 1), ("600000.SH", 2), ("110011.OF", 1), ("510300.OF", 2), ("830799.BJ", 3), ("210300.OF", None),
    ("000001.sz", None), ("000001", None), (".SZ", None),
])
def test_market_convert_reads_the_suffix(code, number):
    assert MARKET.convert(code) == number


@pytest.mark.parametrize("call", [MARKET.revert, MARKET.convert])
def test_market_codes_must_be_text(call):
    with pytest.raises(TypeError):
        call(600000)


def test_a_subclass_table_applies_to_the_inherited_operations():
    class Other(MARKET):
        re_convert = {r"^(.+)\.XX$": 99}

    assert Other.convert("1.XX") == 99 and Other.convert("000001.SZ") is None
    assert Other.revert("600000") == "SH"


@pytest.mark.parametrize("num, label", [(0, "限价单"), (3, "市价单"), (1, None), ("0", None), (3.0, "市价单")])
def test_price_type_labels(num, label):
    assert PRICETYPE.revert(num) == label


# ---- the terminal client ------------------------------------------------------------------------------

def closed_port():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


def test_the_first_call_makes_the_client_and_later_calls_return_it(terminal, monkeypatch):
    from quorvel.mod.tradeapi.sdk.gw_client import MorvexClient
    made = []
    target = {"port": closed_port()}

    def client():
        made.append(MorvexClient(port=target["port"]))
        return made[-1]

    monkeypatch.setattr(broker_app, "MorvexClient", client)
    monkeypatch.setattr(TraderRPC, "_instance", None)
    with pytest.raises(ConnectionRefusedError):
        TraderRPC()
    assert TraderRPC._instance is None
    target["port"] = terminal.port
    try:
        first = TraderRPC()
        assert isinstance(first, MorvexClient) and TraderRPC._instance is first
        assert TraderRPC() is first and len(made) == 1
    finally:
        for c in made:
            c.close()


# ---- the call limiter ---------------------------------------------------------------------------------

class Book:
    def __init__(self):
        self.calls = []

    @rate_limit()
    def plain(self, *args, **kwargs):
        """Plain's text."""
        self.calls.append((args, kwargs))
        return len(self.calls)

    @rate_limit(calls=2, period=10, raise_message="稍后")
    def twice(self):
        self.calls.append("twice")
        return "ran"


def test_the_limiter_counts_calls_of_one_operation_across_objects(clock):
    first, second = Book(), Book()
    assert first.plain(1) == 1
    with pytest.raises(RateLimitException) as refused:
        second.plain(2)
    assert refused.value.args == (None,)
    assert second.calls == []
    clock.now += 2.9
    with pytest.raises(RateLimitException):
        first.plain()
    clock.now += 0.1
    assert second.plain(3) == 1


def test_each_decorated_operation_has_its_own_limiter_and_message(clock):
    book = Book()
    book.plain()
    assert book.twice() == "ran" and book.twice() == "ran"
    with pytest.raises(RateLimitException, match="稍后"):
        book.twice()
    clock.now += 10
    assert book.twice() == "ran"


def test_the_switches_never_reach_the_operation(clock):
    book = Book()
    book.plain(1, x=2, raise_on_limit=True, sleep_on_limit=False)
    assert book.calls == [((1,), {"x": 2})]
    assert book.plain(3, raise_on_limit=False) is None  # refused quietly
    book.plain(4, y=5, sleep_on_limit=True)
    assert book.calls[-1] == ((4,), {"y": 5})
    assert clock.slept and sum(clock.slept) == pytest.approx(3)


def test_the_wrapper_carries_the_operation_name_and_text():
    assert Book.plain.__name__ == "plain" and Book.plain.__doc__ == "Plain's text."
    assert Book.plain.__wrapped__.__name__ == "plain"
    with pytest.raises(TypeError, match="self"):
        Book.__dict__["plain"]()


def test_each_call_takes_its_own_switch_while_another_thread_asks_otherwise(clock, monkeypatch):
    from quorvel.mod.talvo.utils import ratelimit
    book = Book()
    book.plain()  # the window's one call
    counting, release = threading.Event(), threading.Event()

    def now():
        # The strict caller stops inside the limiter, after it took its switch, until the quiet caller has
        # given its own and waits for the limiter.
        if threading.current_thread().name == "strict":
            counting.set()
            release.wait(GUARD)
        return clock.now

    monkeypatch.setattr(ratelimit, "now", now)
    outcome = {}

    def call(name, raise_on_limit):
        try:
            outcome[name] = book.plain(raise_on_limit=raise_on_limit)
        except RateLimitException as refused:
            outcome[name] = refused

    strict = threading.Thread(target=call, args=("strict", True), name="strict")
    strict.start()
    assert counting.wait(GUARD)
    quiet = threading.Thread(target=call, args=("quiet", False), name="quiet")
    quiet.start()
    time.sleep(0.2)
    release.set()
    join(strict)
    join(quiet)
    assert isinstance(outcome["strict"], RateLimitException) and outcome["quiet"] is None
    assert book.calls == [((), {})]


def test_a_refusal_raised_by_the_operation_itself_is_never_turned_into_none(clock):
    class Relay:
        @rate_limit(calls=5)
        def ask(self):
            raise RateLimitException("downstream", 1)

    with pytest.raises(RateLimitException, match="downstream"):
        Relay().ask(raise_on_limit=False)


def test_a_terminal_that_is_not_running_is_named_by_the_address_tried(monkeypatch):
    import errno
    from quorvel.mod.tradeapi.api.broker_app import TradeAPI
    from quorvel.mod.tradeapi.sdk.gw_client import MorvexClient
    port = closed_port()
    monkeypatch.setattr(broker_app, "MorvexClient", lambda: MorvexClient(port=port))
    monkeypatch.setattr(TraderRPC, "_instance", None)
    with pytest.raises(ConnectionRefusedError) as refused:
        TradeAPI("310001")
    assert str(refused.value) == "[Errno %d] 无法连接交易终端 127.0.0.1:%d: Connection refused" % (
        errno.ECONNREFUSED, port)
    assert refused.value.errno == errno.ECONNREFUSED
    cause = refused.value.__cause__
    assert type(cause) is ConnectionRefusedError and "127.0.0.1" not in str(cause)
    assert TraderRPC._instance is None
