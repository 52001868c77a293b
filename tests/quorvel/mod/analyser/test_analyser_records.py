"""quorvel.mod.analyser.mod: the analyser's start-up, its conversion rule and the records it keeps."""

import copy
import datetime
import enum
import types

import numpy as np
import pytest

KEYS = ("record", "plot", "output_file", "plot_save_file", "report_save_path")


class Config(object):
    """A mod configuration that notes which keys were read."""

    def __init__(self, **values):
        self.values = {key: None for key in KEYS}
        self.values.update(values)
        self.read = []

    def __getattr__(self, name):
        if name in KEYS:
            self.read.append(name)
            return self.values[name]
        raise AttributeError(name)


class Colour(enum.Enum):
    RED = 1


@pytest.mark.parametrize("value, ndigits, expected", [
    (Colour.RED, 4, "RED"),
    (1.23456789, 4, 1.2346),
    (1.23456789, 6, 1.234568),
    (np.float64(2.71828), 2, np.float64(2.72)),
    (np.float32(0.5), 4, np.float32(0.5)),
    (5, 4, 5),
    (None, 4, None),
    ("text", 4, "text"),
    (datetime.date(2024, 1, 2), 4, datetime.date(2024, 1, 2)),
    (float("inf"), 4, float("inf")),
    (0.00005, 4, 0.0001),  # the host's rounding of the double nearest 0.00005
    (-0.00004, 4, -0.0),
])
def test_safe_convert(analyser, value, ndigits, expected):
    converted = analyser.AnalyserMod._safe_convert(value, ndigits)
    assert converted == expected and type(converted) is type(expected)


def float64_samples():
    rng = np.random.default_rng(20240102)
    halves = [k / 10**n + 0.5 / 10**n for n in (4, 6) for k in range(-3000, 3000)]  # ties as doubles meet them
    return np.concatenate([rng.normal(0, 1, 20000), rng.normal(0, 1e7, 20000), rng.uniform(-2e15, 2e15, 2000),
                           np.array(halves), [0.0, -0.0, 5e-324, -1e-300, 5e-5, -5e-5, 2.5e-4, 1e15, -1e15,
                                              9.99e14, 1.5, 2.5, -2.5, 1e308, -1e308]])


@pytest.mark.parametrize("ndigits", [0, 2, 4, 6, 8, 9])
def test_float64_values_round_as_the_host_rounds_them(analyser, ndigits):
    convert = analyser.AnalyserMod._safe_convert
    for value in float64_samples():
        with np.errstate(over="ignore"):  # the host's scaling of the largest values overflows, as it always did
            got, want = convert(value, ndigits), round(value, ndigits)
        assert type(got) is np.float64 and (got == want or got != got and want != want), (value, ndigits)
        assert np.signbit(got) == np.signbit(want), (value, ndigits)


def test_safe_convert_keeps_nan_and_defaults_to_four_places(analyser):
    nan = float("nan")
    assert analyser.AnalyserMod._safe_convert(nan) is nan
    assert analyser.AnalyserMod._safe_convert(0.123456) == 0.1235
    small = np.float16(1.5)
    assert analyser.AnalyserMod._safe_convert(small) == small and type(analyser.AnalyserMod._safe_convert(small)) is np.float16
    assert analyser.AnalyserMod._safe_convert(Colour.RED, ndigits=2) == "RED"


def test_new_mod_fields_in_order(analyser):
    mod = analyser.AnalyserMod()
    assert list(vars(mod)) == ["_env", "_mod_config", "_enabled", "_orders", "_trades", "_total_portfolios",
                               "_sub_accounts", "_positions"]
    assert (mod._env, mod._mod_config, mod._enabled, mod._orders, mod._trades, mod._total_portfolios) == (
        None, None, False, [], [], [])
    assert mod._sub_accounts["STOCK"] == [] and mod._positions["X"] == []
    assert analyser.AnalyserMod.ACCOUNT_FIELDS_MAP == {
        "STOCK": ["dividend_receivable"], "FUTURE": ["holding_pnl", "realized_pnl", "daily_pnl", "margin"]}
    from tvquant.interface import AbstractMod
    assert issubclass(analyser.AnalyserMod, AbstractMod)


@pytest.mark.parametrize("key", KEYS)
def test_each_key_enables_the_mod_and_later_keys_are_not_read(analyser, env, key):
    config = Config(**{key: "yes"})
    added = []
    env.event_bus.add_listener = lambda event_type, handler: added.append((event_type.name, handler.__name__))
    mod = analyser.AnalyserMod()
    mod.start_up(env, config)
    assert mod._enabled == "yes" and mod._env is env and mod._mod_config is config
    assert config.read == list(KEYS[:KEYS.index(key) + 1])
    assert added == [("POST_USER_INIT", "_process_init"), ("POST_SETTLEMENT", "_collect_daily"),
                     ("TRADE", "_collect_trade"), ("ORDER_CREATION_PASS", "_collect_order")]


def test_no_truthy_key_registers_nothing(analyser, env):
    added = []
    env.event_bus.add_listener = lambda *args: added.append(args)
    mod = analyser.AnalyserMod()
    mod.start_up(env, Config(report_save_path=""))
    assert added == [] and mod._enabled == ""


# ---- record builders ---------------------------------------------------------------------------

class Holding(object):
    def __init__(self, rows):
        self.rows = rows

    def output_json(self):
        return self.rows


@pytest.fixture
def recording_env(make_env, make_instrument):
    return make_env(instruments=[make_instrument("600000.SH", symbol="浦发银行")])


@pytest.mark.parametrize("rows, expected", [
    ([], []),
    ([{"pos_amount": 1, "date": "row's"}],
     [{"pos_amount": 1, "date": "D", "order_book_id": "600000.SH", "symbol": "浦发银行"}]),
    ({"pos_amount": 2}, [{"pos_amount": 2, "order_book_id": "600000.SH", "symbol": "浦发银行", "date": "D"}]),
    ([{"pos_direction": "LONG"}, {"pos_direction": "SHORT"}],
     [{"pos_direction": "LONG", "order_book_id": "600000.SH", "symbol": "浦发银行", "date": "D"},
      {"pos_direction": "SHORT", "order_book_id": "600000.SH", "symbol": "浦发银行", "date": "D"}]),
])
def test_position_records(analyser, recording_env, rows, expected):
    mod = analyser.AnalyserMod()
    mod._env = recording_env
    before = copy.deepcopy(rows)
    records = mod._to_position_record("D", "600000.SH", Holding(rows))
    assert records == expected
    assert [list(r) for r in records] == [list(e) for e in expected]
    assert rows == before  # the holding's own rows are left as they were


def test_position_row_that_is_not_a_mapping_fails(analyser, recording_env):
    mod = analyser.AnalyserMod()
    mod._env = recording_env
    with pytest.raises((TypeError, ValueError)):
        mod._to_position_record("D", "600000.SH", Holding([42]))


def account(type_name, **extra):
    values = dict(type=type_name, cash=1.23456789, transaction_cost=np.float64(0.123456), market_value=10,
                  total_value=11.000049)
    values.update(extra)
    return types.SimpleNamespace(**values)


@pytest.mark.parametrize("acct, extra_keys", [
    (account("STOCK", dividend_receivable=0.55555), ["dividend_receivable"]),
    (account("FUTURE", holding_pnl=1.0, realized_pnl=2.0, daily_pnl=3.0, margin=4.00001),
     ["holding_pnl", "realized_pnl", "daily_pnl", "margin"]),
    (account("OPTION"), []),
])
def test_account_records(analyser, acct, extra_keys):
    record = analyser.AnalyserMod()._to_account_record("D", acct)
    assert list(record) == ["date", "cash", "transaction_cost", "market_value", "total_value"] + extra_keys
    assert record["cash"] == 1.2346 and record["transaction_cost"] == 0.1235 and record["total_value"] == 11.0
    assert record["market_value"] == 10
    for key in extra_keys:
        assert record[key] == round(getattr(acct, key), 4)


def test_account_lacking_a_named_field_fails(analyser):
    with pytest.raises(AttributeError):
        analyser.AnalyserMod()._to_account_record("D", account("STOCK"))


def test_portfolio_record(analyser):
    portfolio = types.SimpleNamespace(cash=1.234567, total_value=2.0, market_value=0.77777777,
                                      unit_net_value=1.23456789, units=1000.123456789, static_unit_net_value=0.99999)
    record = analyser.AnalyserMod()._to_portfolio_record(datetime.date(2024, 1, 2), portfolio)
    assert record == {"date": datetime.date(2024, 1, 2), "cash": 1.2346, "total_value": 2.0,
                      "market_value": 0.7778, "unit_net_value": 1.234568, "units": 1000.123456789,
                      "static_unit_net_value": 1.0}
    assert list(record) == ["date", "cash", "total_value", "market_value", "unit_net_value", "units",
                            "static_unit_net_value"]


def test_trade_record(analyser, recording_env):
    from tvquant.const import POSITION_EFFECT, SIDE
    trade = types.SimpleNamespace(
        datetime=datetime.datetime(2024, 1, 2, 14, 59, 3), trading_datetime=datetime.datetime(2024, 1, 2, 15, 0),
        order_book_id="600000.SH", side=SIDE.BUY, position_effect=POSITION_EFFECT.OPEN, exec_id=7, tax=0.0,
        commission=5.000001, last_quantity=100, last_price=10.123456, order_id=3, transaction_cost=5.000001)
    mod = analyser.AnalyserMod()
    mod._env = recording_env
    record = mod._to_trade_record(trade)
    assert list(record.items()) == [
        ("datetime", "2024-01-02 14:59:03"), ("trading_datetime", "2024-01-02 15:00:00"),
        ("order_book_id", "600000.SH"), ("symbol", "浦发银行"), ("side", "BUY"), ("position_effect", "OPEN"),
        ("exec_id", 7), ("tax", 0.0), ("commission", 5.000001), ("last_quantity", 100), ("last_price", 10.1235),
        ("order_id", 3), ("transaction_cost", 5.000001)]


def test_unknown_instrument_fails_the_symbol(analyser, recording_env):
    mod = analyser.AnalyserMod()
    mod._env = recording_env
    with pytest.raises(AttributeError):
        mod._symbol("999999.SH")


def test_collect_daily_dates(analyser, recording_env):
    portfolio = types.SimpleNamespace(cash=1.0, total_value=1.0, market_value=0.0, unit_net_value=1.0, units=1.0,
                                      static_unit_net_value=1.0, accounts={})
    recording_env.portfolio = portfolio
    recording_env.calendar_dt = datetime.datetime(2024, 1, 3, 15, 0)
    mod = analyser.AnalyserMod()
    mod._env = recording_env
    mod._collect_daily(None)
    mod._collect_daily(None, datetime.datetime(2023, 12, 29, 0, 0))
    assert [r["date"] for r in mod._total_portfolios] == [datetime.date(2024, 1, 3), datetime.datetime(2023, 12, 29)]
