"""FuturesHolding: members read one another as the instance answers them, and the fields kept in the object."""
import copy
import decimal
import pickle

import numpy
import pytest

from tvquant.const import POSITION_EFFECT, SIDE

IF = "IF2401"   # index futures: today's lots close first
RB = "RB2405"   # commodity futures: the old lot closes first

BUY, SELL = SIDE.BUY, SIDE.SELL
OPEN, CLOSE, CLOSE_ONLY_TODAY = POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_ONLY_TODAY

VALUES = ("long_amount", "short_amount", "quantity", "buy_old_quantity", "long_today_amount", "margin",
          "long_margin", "short_margin", "_buy_holding_cost", "_sell_holding_cost", "buy_avg_holding_price",
          "sell_avg_holding_price", "last_price", "market_value", "buy_holding_pnl", "sell_holding_pnl",
          "holding_pnl", "realized_pnl", "daily_pnl", "pnl", "avg_price", "cost", "profit_rate", "draw_down",
          "transaction_cost")


def exactly(value):
    """A value with its type, so that 0 and 0.0, or two NaNs, are told apart or matched as Python prints them."""
    return type(value).__name__, repr(value)


class Recorder(object):
    """Stands for one of the engine's services and notes each method called on it, then answers as it does."""

    def __init__(self, service, name, log):
        self._service, self._name, self._log = service, name, log

    def __getattr__(self, attribute):
        value = getattr(self._service, attribute)
        if not callable(value):
            return value

        def call(*args):
            self._log.append((self._name, attribute) + tuple(repr(a) for a in args))
            return value(*args)
        return call


@pytest.fixture
def engine_log(futures_env, monkeypatch):
    """Every call the holdings make to the engine's services and to Environment.get_instance, in order."""
    from tvquant.environment import Environment

    log = []
    for name in ("broker", "price_board", "data_proxy", "data_source"):
        setattr(futures_env, name, Recorder(getattr(futures_env, name), name, log))
    answer = Environment.get_instance

    def get_instance(cls):
        log.append(("Environment", "get_instance"))
        return answer()
    monkeypatch.setattr(Environment, "get_instance", classmethod(get_instance))
    return log


def a_trading_story(holding, env, fill, set_settle):
    """Fills, reads and two settlements (one without a price); every value read and returned, in order."""
    seen = []

    def read():
        seen.extend(exactly(getattr(holding, name)) for name in VALUES)

    env.price_board.last[IF] = 101.0
    read()
    for step in [fill(BUY, OPEN, 100, 2, transaction_cost=1.5), fill(SELL, OPEN, 102.5, 3),
                 fill(BUY, OPEN, 99, 1), fill(SELL, CLOSE, 101, 2, transaction_cost=0.5),
                 fill(BUY, CLOSE_ONLY_TODAY, 100, 1)]:
        seen.append(exactly(holding.apply_trade(step)))
        read()
    set_settle(100.5)
    for phase in ("apply_settlement", "init_position_state", "end_settlement"):
        getattr(holding, phase)()
        read()
    env.price_board.last[IF] = 98.5
    for step in [fill(SELL, CLOSE, 98, 2), fill(BUY, CLOSE, 99, 5, transaction_cost=2.0), fill(SELL, OPEN, 98, 1)]:
        seen.append(exactly(holding.apply_trade(step)))
        read()
    set_settle(float("nan"))
    for phase in ("apply_settlement", "init_position_state", "end_settlement"):
        getattr(holding, phase)()
        read()
    env.price_board.last[IF] = None  # the value guard makes it NaN, and every value built on it
    read()
    return seen


def test_an_unchanged_subclass_reads_every_value_and_asks_the_engine_alike(futures_env, futures_holding, fill,
                                                                            set_settle, engine_log, recorded_logs):
    from quorvel.mod.stock.position_model.futures_holding import FuturesHolding

    class Unchanged(FuturesHolding):
        """Inherits every member, so its members read one another through the host's lookup."""

    runs = []
    for cls in (FuturesHolding, Unchanged):
        del engine_log[:]
        recorded_logs.reset_all()
        seen = a_trading_story(cls(IF), futures_env, fill, set_settle)
        runs.append((seen, list(engine_log), recorded_logs.user_system_log.messages("warn")))
    assert runs[0] == runs[1]
    # The engine was asked, and two closes beyond the lots and the settlement without a price were told.
    assert len(runs[0][1]) > 100 and len(runs[0][2]) == 3


def test_a_price_the_guard_rejects_reads_as_nan_in_every_value_built_on_it(futures_env, futures_holding):
    futures_env.price_board.last[IF] = None
    holding = futures_holding(IF, buy_today=[(100, 2)], sell_today=[(105, 1)])
    for name in ("last_price", "market_value", "buy_holding_pnl", "sell_holding_pnl", "holding_pnl", "daily_pnl",
                 "pnl"):
        value = getattr(holding, name)
        assert isinstance(value, float) and value != value, name


class ClassMethodEnvironment(object):
    other = None

    @classmethod
    def get_instance(cls):
        return cls.other


class StaticMethodEnvironment(object):
    other = None
    get_instance = staticmethod(lambda: StaticMethodEnvironment.other)


class NotAClass(object):
    def get_instance(self):
        return ClassMethodEnvironment.other


@pytest.mark.parametrize("replacement", [ClassMethodEnvironment, StaticMethodEnvironment, NotAClass()],
                         ids=["class-method", "static-method", "not-a-class"])
def test_the_environment_is_asked_of_what_the_engine_module_binds_now(futures_env, futures_holding, monkeypatch,
                                                                     make_instrument, replacement):
    import tvquant.environment
    from tvquant.testing import FakeDataProxy

    holding = futures_holding(IF)
    assert holding.contract_multiplier == 10
    other = type("OtherRun", (object,), {})()
    other.data_proxy = FakeDataProxy(instruments=[make_instrument(IF, type="futures", contract_multiplier=300)])
    other.get_instrument = other.data_proxy.instruments
    ClassMethodEnvironment.other = StaticMethodEnvironment.other = other
    with monkeypatch.context() as patched:
        patched.setattr(tvquant.environment, "Environment", replacement)
        assert holding.contract_multiplier == 300
        assert holding.contract_multiplier == 300
    assert holding.contract_multiplier == 10
    with monkeypatch.context() as patched:
        patched.setattr(tvquant.environment.Environment, "get_instance", classmethod(lambda cls: other))
        assert holding.contract_multiplier == 300
    assert holding.contract_multiplier == 10


class Overrides(object):
    """Properties a subclass may override, each answering a fixed value."""

    last_price = property(lambda self: 200.0)
    contract_multiplier = property(lambda self: 7)
    long_amount = property(lambda self: 5)
    long_margin_rate = property(lambda self: 0.5)
    margin = property(lambda self: 1000.0)
    buy_holding_pnl = property(lambda self: 11.0)
    _buy_holding_cost = property(lambda self: 3000.0)


# Lots: long 2 at 100 and 1 at 110 today, short 1 at 105; multiplier 10, rates 0.1, last price 101.
@pytest.mark.parametrize("override, member, expected", [
    ("last_price", "market_value", (3 - 1) * 200.0 * 10),
    ("last_price", "daily_pnl", (200.0 - 310 / 3) * 3 * 10 + (105 - 200.0) * 1 * 10),
    ("contract_multiplier", "_buy_holding_cost", (100 * 2 + 110 * 1) * 7),
    ("contract_multiplier", "market_value", (3 - 1) * 101.0 * 7),
    ("long_amount", "market_value", (5 - 1) * 101.0 * 10),
    ("long_amount", "buy_avg_holding_price", 3100 / 5 / 10),
    ("long_margin_rate", "margin", 3100 * 0.5 + 1050 * 0.1),
    ("buy_holding_pnl", "holding_pnl", 11.0 + (105 - 101.0) * 1 * 10),
    ("_buy_holding_cost", "long_margin", 3000.0 * 0.1),
])
def test_a_subclass_override_is_seen_by_the_members_built_on_it(futures_env, futures_holding, override, member,
                                                                 expected):
    from quorvel.mod.stock.position_model.futures_holding import FuturesHolding

    futures_env.price_board.last[IF] = 101.0
    cls = type("Overridden", (FuturesHolding,), {override: Overrides.__dict__[override]})
    holding = cls(IF)
    holding._buy_today_holding_list = [(110, 1), (100, 2)]
    holding._sell_today_holding_list = [(105, 1)]
    assert getattr(holding, member) == pytest.approx(expected)


@pytest.mark.parametrize("override, fill_args, expected", [
    # An opening fill ties up margin at the overridden rate.
    ("long_margin_rate", (BUY, OPEN, 100, 2), -2 * 10 * 100 * 0.5),
    # A closing fill frees old margin minus new: a fixed margin frees nothing, leaving the realised profit.
    ("margin", (SELL, CLOSE, 104, 1), (104 - 100) * 1 * 10),
    # The realised profit of a close uses the overridden multiplier.
    ("contract_multiplier", (SELL, CLOSE_ONLY_TODAY, 104, 1), 310 * 7 * 0.1 - 210 * 7 * 0.1 + (104 - 100) * 7),
])
def test_a_subclass_override_is_seen_by_fills(futures_env, fill, override, fill_args, expected):
    from quorvel.mod.stock.position_model.futures_holding import FuturesHolding

    cls = type("Overridden", (FuturesHolding,), {override: Overrides.__dict__[override]})
    holding = cls(IF)
    holding._buy_today_holding_list = [(110, 1), (100, 2)]
    assert holding.apply_trade(fill(*fill_args)) == pytest.approx(expected)


def test_a_property_replaced_on_the_class_is_seen_until_it_is_put_back(run_python):
    result = run_python(
        "import math\n"
        "from tvquant.testing import install_environment\n"
        "from quorvel.mod.stock.model import Instrument\n"
        "from quorvel.mod.stock.position_model.futures_holding import FuturesHolding\n"
        "env = install_environment(instruments=[Instrument({'order_book_id': 'IF2401', 'type': 'futures',\n"
        "                                                   'contract_multiplier': 10})])\n"
        "env.broker.margin_rates['IF2401'] = 0.1\n"
        "env.price_board.last['IF2401'] = 101.0\n"
        "h = FuturesHolding('IF2401')\n"
        "h._buy_today_holding_list = [(100, 2)]\n"
        "own = FuturesHolding.__dict__['last_price']\n"
        "print(h.market_value, h.buy_holding_pnl)\n"
        "FuturesHolding.last_price = property(lambda self: 200.0)\n"
        "print(h.market_value, h.buy_holding_pnl)\n"
        "FuturesHolding.last_price = own\n"
        "print(h.market_value, h.buy_holding_pnl)\n")
    assert result.stdout.split("\n")[:3] == ["2020.0 20.0", "4000.0 2000.0", "2020.0 20.0"]


def python_lot_sums(lots, multiplier):
    """What a Python holding would compute: Σ quantity and Σ price × quantity × multiplier from the integer 0."""
    quantity = sum((q for _, q in lots), 0)
    value = 0
    for price, q in lots:
        value = value + price * q * multiplier
    return quantity, value


@pytest.mark.parametrize("lots", [
    [],
    [(100, 2), (101.5, 1)],
    [[100.0, 2]],
    [(100, 0)],
    [(numpy.float64(100.5), 2), (99.0, 1)],
    [(100.0, numpy.int64(2))],
    [(100, 2 ** 70)],
    [(decimal.Decimal("100.5"), 2)],
    [(100.0, True)],
], ids=["none", "ints-and-floats", "a-list-pair", "no-contracts", "numpy-price", "numpy-quantity", "big-int",
        "decimal", "bool"])
def test_lot_sums_keep_pythons_results_and_types(futures_env, futures_holding, lots):
    holding = futures_holding(IF, buy_today=lots)
    quantity, value = python_lot_sums(lots, 10)
    assert exactly(holding.long_today_amount) == exactly(quantity)
    assert exactly(holding._buy_holding_cost) == exactly(value)
    holding._buy_old_holding_list = list(lots)
    assert exactly(holding.long_amount) == exactly(quantity + quantity)
    holding._is_settled, holding._settle_price = True, 90.0
    settled = 0
    for _, q in lots + lots:
        settled = settled + 90.0 * q * 10
    assert exactly(holding.long_margin) == exactly(settled * 0.1)


@pytest.mark.parametrize("read", [
    lambda h: h.long_amount,
    lambda h: h._buy_holding_cost,
    lambda h: h.margin,
    lambda h: h.market_value,
    lambda h: h.apply_trade(FakeFill(SELL, CLOSE, 100, 1)),
], ids=["long_amount", "holding_cost", "margin", "market_value", "closing_fill"])
def test_a_malformed_lot_fails_with_the_unpacking_error_whoever_reads_it(futures_env, futures_holding, read):
    futures_env.price_board.last[IF] = 101.0
    holding = futures_holding(IF, buy_old=[(95.0, 1)], buy_today=[(100.0, 1, "extra")])
    with pytest.raises(ValueError, match="too many values to unpack"):
        read(holding)


class FakeFill(object):
    def __init__(self, side, position_effect, price, quantity):
        self.side, self.position_effect = side, position_effect
        self.last_price, self.last_quantity, self.transaction_cost = price, quantity, 0.0


FIELDS = ("_buy_old_holding_list", "_sell_old_holding_list", "_buy_today_holding_list", "_sell_today_holding_list",
          "_buy_transaction_cost", "_sell_transaction_cost", "_buy_realized_pnl", "_sell_realized_pnl",
          "_buy_avg_open_price", "_sell_avg_open_price", "_settle_price", "_is_settled", "_is_trading",
          "_position_days", "_max_profit_rate", "_order_book_id")


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, lambda h: pickle.loads(pickle.dumps(h))],
                         ids=["copy", "deepcopy", "pickle"])
def test_copies_keep_every_field(futures_env, futures_holding, fill, duplicate):
    futures_env.price_board.last[IF] = 101.0
    holding = futures_holding(IF)
    holding.apply_trade(fill(BUY, OPEN, 100, 2, transaction_cost=1.5))
    holding.apply_trade(fill(SELL, OPEN, 102, 1))
    holding.note = "kept"  # the instance dictionary travels too
    again = duplicate(holding)
    assert type(again) is type(holding) and again is not holding
    assert [getattr(again, name) for name in FIELDS] == [getattr(holding, name) for name in FIELDS]
    assert again.note == "kept"
    assert (again.margin, again.market_value) == (holding.margin, holding.market_value)


def test_fields_set_from_python_are_what_the_members_read(futures_env, futures_holding):
    futures_env.price_board.last[IF] = 101.0
    holding = futures_holding(RB)
    holding._buy_old_holding_list = [(95, 3)]
    holding._is_settled, holding._settle_price = True, 97.0
    holding._buy_realized_pnl, holding._sell_realized_pnl = 5.0, -2.0
    assert holding.long_amount == 3 and holding.last_price == 97.0
    assert holding.long_margin == pytest.approx(97.0 * 3 * 10 * 0.1)
    assert holding.daily_pnl == pytest.approx((97.0 - 95) * 3 * 10 + 3.0)
