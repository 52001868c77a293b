"""BrokerProxy and the live sync, through the real trading interfaces to the terminal and gateway doubles: the
fan-out of orders, the account source, and the copy of the broker's cash and positions into the engine's stock
account (one snapshot, checked before anything is written)."""
import numbers

import pytest

from doubles.futures_gateway import failed, ok
from doubles.terminal import CloseConnection, Reply, result
from quorvel.mod.liveflow import broker_proxy
from quorvel.mod.liveflow.broker_proxy import BrokerProxy, OrderPolicy
from quorvel.utils.exception import OrderException, TradeException
from support.broker_terminal import ACCOUNT, requests_of, rows_reply

PORTFOLIO_REQ, POSITIONS_REQ = 1201, 1202
FUNDS = {"AvailableValue": 1000, "MarketValue": 0, "TotalAssets": 1200, "FrozenValue": 200}


def position_row(code, amount, cost, frozen):
    return {"SecurityID": code, "SecurityName": code, "ActualAmt": amount, "FrozenQty": frozen,
            "AvailableStockBalance": amount - frozen, "MarketValue": amount * cost, "CostPrice": cost,
            "MarketPrice": cost}


@pytest.fixture
def stock_api(rpc):
    from quorvel.mod.tradeapi.api.broker_app import TradeAPI
    return TradeAPI(ACCOUNT)


@pytest.fixture
def book(env):
    """A portfolio whose stock account holds P (600000.SH) and Q (000001.SZ)."""
    from quorvel.mod.stock.account_model.equity_account import EquityAccount
    from quorvel.mod.stock.portfolio import Portfolio
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    from tvquant.model.positions import Positions
    account = EquityAccount(5000, Positions(EquityHolding), register_event=False)
    for code, quantity in (("600000.SH", 100), ("000001.SZ", 300)):
        holding = account._positions.get_or_create(code)
        holding._quantity, holding._avg_price, holding._non_closable, holding._last_price = quantity, 9.0, 50, 9.5
        holding._max_profit_rate = 0.3
    account._frozen_cash = 7
    portfolio = Portfolio(__import__("datetime").date(2024, 6, 3), 1.0, 5000, {"STOCK": account},
                          register_event=False)
    env.portfolio = portfolio
    return portfolio


def snapshot(portfolio):
    account = portfolio.equity_account
    return (account._total_cash, account._frozen_cash,
            {code: (h._quantity, h._avg_price, h._non_closable, h._frozen, h._transaction_cost)
             for code, h in account._positions.items()})


def test_an_order_policy_hands_back_what_it_was_given():
    policy = OrderPolicy("RB2405", 100, 10.5)
    assert (policy.get_vary_amount(), policy.get_vary_price()) == (100, 10.5)
    assert (policy.symbol, policy.amount, policy.price) == ("RB2405", 100, 10.5)
    assert type(OrderPolicy(symbol="x", amount=1.0, price=None).get_vary_amount()) is float


@pytest.fixture
def numbered(broker):
    """The gateway answers each accepted order with the next order number, N-1 first."""
    numbers = iter(range(1, 100))
    broker.gateway.script("insert_order", lambda fields: [ok({"order": {"order_no": "N-%d" % next(numbers)}})])
    return broker


def failing_order(refusal):
    """An order failure whose `sent_results` cannot be set: the assignment raises `refusal`."""
    class Unsettable(OrderException):
        def __setattr__(self, name, value):
            if name == "sent_results":
                raise refusal(name)
            super().__setattr__(name, value)

    return Unsettable("委托失败")


class Interface:
    """A bound interface whose order fails with `failure`."""

    def __init__(self, failure):
        self.failure = failure

    def order(self, *args, **kwargs):
        raise self.failure


class TestFanOut:
    def test_one_interface_answers_its_own_result(self, futures, numbered):
        broker = numbered
        proxy = BrokerProxy(futures())
        assert proxy.trade_apis is None and proxy.signal_mode is True
        assert proxy.order("RB2405", 2, 3800.0) == "N-1"
        assert len(broker.gateway.calls_of("insert_order")) == 1

    def test_a_list_sends_to_every_interface_in_order(self, futures, numbered):
        broker = numbered
        apis = [futures(), futures()]
        proxy = BrokerProxy(apis, signal_mode=False)
        assert proxy.trade_api is apis[0] and proxy.trade_apis is apis and proxy.signal_mode is False
        assert proxy.order("RB2405", -3, price=3810.0) == ["N-1", "N-2"]
        calls = broker.gateway.calls_of("insert_order")
        assert [(c["direction"], c["volume_total_original"], c["limit_price"]) for c in calls] == \
            [(2, 3, 3810.0)] * 2

    def test_the_keywords_are_fresh_for_every_interface(self, futures, broker):
        apis = [futures(), futures()]
        assert BrokerProxy(apis).order("RB2405", 1, None, dry_run=True) == [
            {"direction": 1, "order_price_type": 4, "volume_total_original": 1, "instrument_id": "rb2405",
             "comb_offset_flag": "0", "comb_hedge_flag": "0"}] * 2
        assert broker.gateway.calls_of("insert_order") == []

    def test_a_failing_interface_carries_what_was_sent(self, futures, broker):
        answers = iter([[ok({"order": {"order_no": "N-1"}})], [failed(31, "资金不足")]])
        broker.gateway.script("insert_order", lambda fields: next(answers))
        apis = [futures(), futures(), futures()]
        with pytest.raises(OrderException) as raised:
            BrokerProxy(apis).order("RB2405", 2, 3800.0)
        assert raised.value.sent_results == ["N-1"]
        assert len(broker.gateway.calls_of("insert_order")) == 2  # the third was never asked

    def test_an_interface_without_order_fails_with_nothing_sent(self, stock_api, futures, broker):
        with pytest.raises(AttributeError) as raised:
            BrokerProxy([stock_api, futures()]).order("RB2405", 2, 3800.0)
        assert raised.value.sent_results == []
        assert broker.gateway.calls_of("insert_order") == []

    @pytest.mark.parametrize("refusal", [KeyboardInterrupt, SystemExit, MemoryError, ValueError])
    def test_an_error_raised_while_the_results_are_attached_leaves_in_its_place(self, futures, numbered,
                                                                                 refusal):
        failure = failing_order(refusal)
        with pytest.raises(refusal) as raised:
            BrokerProxy([futures(), Interface(failure), futures()]).order("RB2405", 2, 3800.0)
        assert raised.value.__context__ is failure and "sent_results" not in vars(failure)
        assert len(numbered.gateway.calls_of("insert_order")) == 1  # the third was never asked

    def test_an_error_that_cannot_hold_the_results_leaves_without_them(self, futures, numbered):
        failure = failing_order(AttributeError)
        with pytest.raises(OrderException) as raised:
            BrokerProxy([futures(), Interface(failure)]).order("RB2405", 2, 3800.0)
        assert raised.value is failure and "sent_results" not in vars(failure)

    def test_a_tuple_is_one_interface(self, stock_api):
        proxy = BrokerProxy((stock_api, stock_api))
        assert proxy.trade_apis is None
        with pytest.raises(AttributeError):
            proxy.order("600000.SH", 100, 10.0)

    def test_an_empty_list_fails_at_construction(self):
        with pytest.raises(IndexError):
            BrokerProxy([])


class TestQueries:
    def test_queries_come_from_the_first_interface_each_read(self, stock_api, terminal, futures):
        terminal.on(PORTFOLIO_REQ, rows_reply([FUNDS]))
        proxy = BrokerProxy([stock_api, futures()])
        assert proxy.portfolio.available_cash == 1000
        proxy.portfolio
        assert len(requests_of(terminal, PORTFOLIO_REQ)) == 2

    def test_a_wrapped_interface_is_looked_through(self, stock_api, terminal):
        terminal.on(POSITIONS_REQ, rows_reply([position_row("600000", 100, 9.0, 0)]))
        outer = BrokerProxy(BrokerProxy(stock_api))
        assert list(outer.positions) == ["600000.SH"]


class TestSync:
    def test_cash_and_positions_p_q_against_q_r(self, stock_api, terminal, book):
        terminal.on(PORTFOLIO_REQ, rows_reply([FUNDS]))
        terminal.on(POSITIONS_REQ, rows_reply([position_row("000001", 400, 11.5, 100),
                                               position_row("601318", 200, 48.0, 0)]))
        account = book.equity_account
        q_holding = account._positions.get("000001.SZ")
        assert BrokerProxy(stock_api).sync_to_portfolio(book) is book
        assert snapshot(book) == (1200, 200, {"000001.SZ": (400, 11.5, 0, 100, 0), "601318.SH": (200, 48.0, 0, 0, 0)})
        assert account._positions.get("000001.SZ") is q_holding  # Q kept its object and its other fields
        assert (q_holding._last_price, q_holding._max_profit_rate) == (9.5, 0.3)
        assert q_holding.sellable == 300
        assert len(requests_of(terminal, PORTFOLIO_REQ)) == 1 and len(requests_of(terminal, POSITIONS_REQ)) == 1

    def test_no_broker_positions_empties_the_account(self, stock_api, terminal, book):
        terminal.on(PORTFOLIO_REQ, rows_reply([FUNDS]))
        terminal.on(POSITIONS_REQ, rows_reply([]))
        BrokerProxy(stock_api).sync_to_portfolio(book)
        assert snapshot(book) == (1200, 200, {})

    @pytest.mark.parametrize("failing", [PORTFOLIO_REQ, POSITIONS_REQ])
    def test_a_failing_query_changes_nothing(self, stock_api, terminal, book, failing):
        terminal.on(PORTFOLIO_REQ, rows_reply([FUNDS]))
        terminal.on(POSITIONS_REQ, rows_reply([position_row("601318", 200, 48.0, 0)]))
        terminal.on(failing, [Reply({"error": {"message": "柜台繁忙"}})])
        before = snapshot(book)
        with pytest.raises(TradeException):
            BrokerProxy(stock_api).sync_to_portfolio(book)
        assert snapshot(book) == before

    def test_a_dropped_terminal_changes_nothing(self, stock_api, terminal, book):
        terminal.on(PORTFOLIO_REQ, rows_reply([FUNDS]))
        terminal.on(POSITIONS_REQ, [CloseConnection()])
        before = snapshot(book)
        with pytest.raises(Exception):
            BrokerProxy(stock_api).sync_to_portfolio(book)
        assert snapshot(book) == before

    def test_a_futures_interface_is_refused_before_any_query(self, futures, broker, book):
        before = snapshot(book)
        with pytest.raises(TradeException, match="期货"):
            BrokerProxy(futures()).sync_to_portfolio(book)
        assert snapshot(book) == before
        assert broker.gateway.calls_of("query_asset") == [] and broker.gateway.calls_of("query_position") == []

    def test_a_portfolio_without_a_stock_account_changes_nothing(self, stock_api, terminal, env):
        from quorvel.mod.stock.portfolio import Portfolio
        terminal.on(PORTFOLIO_REQ, rows_reply([FUNDS]))
        terminal.on(POSITIONS_REQ, rows_reply([]))
        empty = Portfolio(__import__("datetime").date(2024, 6, 3), 1.0, 0, {}, register_event=False)
        with pytest.raises(TradeException, match="股票账户"):
            BrokerProxy(stock_api).sync_to_portfolio(empty)


class FieldsOf:
    """A broker record of the interface's kind, for the module functions' own tests."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class TestModuleFunctions:
    def test_each_copies_its_part(self, book, stock_api, terminal):
        terminal.on(PORTFOLIO_REQ, rows_reply([FUNDS]))
        terminal.on(POSITIONS_REQ, rows_reply([position_row("000001", 400, 11.5, 100)]))
        account = book.equity_account
        broker_proxy._async_account(account, stock_api.portfolio)
        real_positions = stock_api.positions
        broker_proxy._clean_positions(account._positions, real_positions)
        broker_proxy._async_position(account._positions.get_or_create("000001.SZ"), real_positions["000001.SZ"])
        assert snapshot(book) == (1200, 200, {"000001.SZ": (400, 11.5, 0, 100, 0)})

    def test_a_key_other_than_its_symbol(self, book, stock_api, terminal, monkeypatch):
        """The symbol names the holding; a holding named by the key stays, unchanged."""
        from quorvel.mod.tradeapi.sdk.utils import NameDict
        terminal.on(PORTFOLIO_REQ, rows_reply([FUNDS]))
        entry = NameDict(symbol="600000.SH", amount=10, cost_basis=1.0, frozen_amount=0)
        monkeypatch.setattr(type(stock_api), "positions", property(lambda self: {"000001.SZ": entry}))
        BrokerProxy(stock_api).sync_to_portfolio(book)
        assert snapshot(book)[2] == {"000001.SZ": (300, 9.0, 50, 0, 0), "600000.SH": (10, 1.0, 0, 0, 0)}

    @pytest.mark.parametrize("field, value", [("amount", "100"), ("cost_basis", None), ("frozen_amount", True),
                                              ("symbol", 600000)])
    def test_a_value_of_another_kind_is_refused_with_nothing_written(self, book, stock_api, terminal, monkeypatch,
                                                                     field, value):
        from quorvel.mod.tradeapi.sdk.utils import NameDict
        terminal.on(PORTFOLIO_REQ, rows_reply([FUNDS]))
        entry = NameDict(symbol="601318.SH", amount=10, cost_basis=1.0, frozen_amount=0)
        entry[field] = value
        monkeypatch.setattr(type(stock_api), "positions", property(lambda self: {"601318.SH": entry}))
        before = snapshot(book)
        with pytest.raises(TradeException, match=field):
            BrokerProxy(stock_api).sync_to_portfolio(book)
        assert snapshot(book) == before

    def test_records_without_cost_basis_are_refused_as_futures(self, book, stock_api, terminal, monkeypatch):
        from quorvel.mod.tradeapi.sdk.utils import NameDict
        terminal.on(PORTFOLIO_REQ, rows_reply([FUNDS]))
        entry = NameDict(symbol="RB2405", long_amount=2, short_amount=0)
        monkeypatch.setattr(type(stock_api), "positions", property(lambda self: {"RB2405": entry}))
        before = snapshot(book)
        with pytest.raises(TradeException, match="期货"):
            BrokerProxy(stock_api).sync_to_portfolio(book)
        assert snapshot(book) == before

    @pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2), MemoryError(), ValueError("own")],
                             ids=repr)
    def test_an_error_looking_for_the_cost_basis_is_no_futures_record(self, book, stock_api, terminal, monkeypatch,
                                                                       error):
        class CostUnread:
            symbol, amount, frozen_amount = "601318.SH", 10, 0

            @property
            def cost_basis(self):
                raise error

        terminal.on(PORTFOLIO_REQ, rows_reply([FUNDS]))
        monkeypatch.setattr(type(stock_api), "positions", property(lambda self: {"601318.SH": CostUnread()}))
        before = snapshot(book)
        with pytest.raises(BaseException) as raised:
            BrokerProxy(stock_api).sync_to_portfolio(book)
        assert raised.value is error and snapshot(book) == before


@pytest.mark.parametrize("reported", [
    {"000002.SZ": 1, "600000.SH": 2},       # the interface's mapping
    ["600000.SH", "000002.SZ"],             # codes as a list: key membership all the same
    ("000002.SZ", "600000.SH", ["unhashable"]),
    {"000002.SZ"},
])
def test_clean_positions_keeps_what_the_broker_reports(reported):
    from tvquant.model.positions import Positions

    class Holding(object):
        def __init__(self, code):
            self.code = code

    positions = Positions(Holding)
    for code in ["000001.SZ", "000002.SZ", "600000.SH", "601318.SH"]:
        positions.get_or_create(code)
    broker_proxy._clean_positions(positions, reported)
    assert list(positions) == [code for code in ["000001.SZ", "000002.SZ", "600000.SH", "601318.SH"]
                               if code in reported]


NAN, INF = float("nan"), float("inf")


class TestNumbersNoAccountHolds:
    """Money must be finite and not below zero, share counts whole numbers from 0 to 2**53, a cost finite."""

    @pytest.fixture
    def reported(self, stock_api, monkeypatch):
        """Factory: the broker reports the given account and position fields (a valid record otherwise)."""
        from quorvel.mod.tradeapi.sdk.utils import NameDict

        def report(**fields):
            funds = NameDict(available_cash=1000, frozen_cash=200)
            entry = NameDict(symbol="601318.SH", amount=200, cost_basis=48.0, frozen_amount=0)
            for name, value in fields.items():
                (funds if name.endswith("cash") else entry)[name] = value
            monkeypatch.setattr(type(stock_api), "portfolio", property(lambda self: funds))
            monkeypatch.setattr(type(stock_api), "positions", property(lambda self: {"601318.SH": entry}))
            return funds, entry
        return report

    @pytest.mark.parametrize("field, value", [
        ("available_cash", NAN), ("available_cash", INF), ("available_cash", -1), ("frozen_cash", NAN),
        ("frozen_cash", -0.01), ("frozen_cash", -INF),
        ("amount", -100), ("amount", 100.5), ("amount", 1e300), ("amount", NAN), ("amount", INF),
        ("amount", 10 ** 400), ("frozen_amount", -1), ("frozen_amount", 0.5),
        ("cost_basis", NAN), ("cost_basis", INF),
    ])
    def test_refused_with_nothing_written(self, book, stock_api, reported, field, value):
        funds, entry = reported(**{field: value})
        before = snapshot(book)
        with pytest.raises(TradeException, match=field):
            BrokerProxy(stock_api).sync_to_portfolio(book)
        assert snapshot(book) == before
        # the module functions, called on their own, refuse it before they write too
        account = book.equity_account
        with pytest.raises(TradeException, match=field):
            if field.endswith("cash"):
                broker_proxy._async_account(account, funds)
            else:
                broker_proxy._async_position(account._positions.get_or_create("600000.SH"), entry)
        assert snapshot(book) == before

    @pytest.mark.parametrize("field, value", [("amount", 300.0), ("amount", 0), ("cost_basis", -2.5),
                                              ("available_cash", 0), ("amount", 2 ** 53)])
    def test_taken(self, book, stock_api, reported, field, value):
        reported(**{field: value})
        BrokerProxy(stock_api).sync_to_portfolio(book)
        holding = book.equity_account._positions.get("601318.SH")
        taken = {"amount": holding._quantity, "cost_basis": holding._avg_price,
                 "available_cash": book.equity_account._total_cash - 200}[field]
        assert taken == value

    @pytest.mark.parametrize("refusal", [KeyboardInterrupt, SystemExit, MemoryError, ValueError])
    @pytest.mark.parametrize("field", ["available_cash", "amount", "cost_basis"])
    def test_an_error_of_the_conversion_other_than_overflow_is_raised_with_nothing_written(
            self, book, stock_api, reported, field, refusal):
        class Unconvertible(numbers.Real):
            """A real number whose conversion to float raises `refusal`."""
            __abs__ = __add__ = __ceil__ = __eq__ = __floor__ = __floordiv__ = __le__ = __lt__ = __mod__ = None
            __mul__ = __neg__ = __pos__ = __pow__ = __radd__ = __rfloordiv__ = __rmod__ = __rmul__ = None
            __round__ = __rpow__ = __rtruediv__ = __truediv__ = __trunc__ = None

            def __float__(self):
                raise refusal("no float")

        reported(**{field: Unconvertible()})
        before = snapshot(book)
        with pytest.raises(refusal, match="no float"):
            BrokerProxy(stock_api).sync_to_portfolio(book)
        assert snapshot(book) == before

    def test_the_sync_api_reports_it_and_keeps_the_book(self, book, stock_api, reported, env, recorded_logs):
        from quorvel.mod.liveflow import api_equity
        reported(available_cash=NAN)
        env._broker_proxy = BrokerProxy(stock_api)
        before = snapshot(book)
        assert api_equity.sync_trade_api() is False
        assert snapshot(book) == before
        assert recorded_logs.user_system_log.messages("warn") == ["同步资金和持仓失败,请检查绑定trade_api是否正常."]
        (reason,) = recorded_logs.system_log.messages("warn")
        assert "available_cash" in reason and "nan" in reason


def test_a_holdings_reply_without_array_is_no_holding(stock_api, terminal, book):
    terminal.on(PORTFOLIO_REQ, rows_reply([FUNDS]))
    terminal.on(POSITIONS_REQ, rows_reply([position_row("601318", 200, 48.0, 0)], key="Rows"))
    assert stock_api.positions == {}
    BrokerProxy(stock_api).sync_to_portfolio(book)
    assert snapshot(book) == (1200, 200, {})
