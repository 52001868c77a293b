"""Commission of one fill per account kind, with the styles a run can register."""
import abc
import collections
import copy

import numpy as np
import pytest

from quorvel.mod.stock.decider.commission import (BaseCommission, FutureCommission, OptionCommission,
                                                  StockCommission)
from quorvel.mod.stock.model import PerShare, PerTrade
from tvquant.const import COMMISSION_TYPE, HEDGE_TYPE, POSITION_EFFECT, SIDE

BUY, SELL = SIDE.BUY, SIDE.SELL
OPEN, CLOSE = POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE
CLOSE_TODAY, CLOSE_ONLY_TODAY = POSITION_EFFECT.CLOSE_TODAY, POSITION_EFFECT.CLOSE_ONLY_TODAY


@pytest.fixture
def market(make_env, make_instrument):
    env = make_env(instruments=[
        make_instrument("000001.XSHE"),
        make_instrument("110001", type="PublicFund"),
        make_instrument("510050.XSHG", type="fund"),
        make_instrument("IF2401", type="futures", futures_variety_code="IF", account_type="按成交额",
                        contract_multiplier=300, open_position_fee=0.000023, close_position_fee=0.000023,
                        close_today_position_fee=0.000069),
        make_instrument("IH2401", type="futures", futures_variety_code="IH", account_type=COMMISSION_TYPE.BY_MONEY,
                        contract_multiplier=300, open_position_fee=0.000023, close_position_fee=0.000023,
                        close_today_position_fee=0.000069),
        make_instrument("RB2405", type="com_futures", futures_variety_code="RB", account_type="按手数",
                        contract_multiplier=10, open_position_fee=2, close_position_fee="1.5",
                        close_today_position_fee="3"),
        make_instrument("10006001", type="option", contract_multiplier=10000),
    ])
    env.data_proxy.public_fund_rates["110001"] = (0.015, 0.005)
    return env


def per_share(**values):
    return PerShare(values=values)


def per_trade(**values):
    return PerTrade(values=values)


# ---- the abstract base and the style registry ---------------------------------------------------------------------

def test_base_is_abstract():
    assert type(BaseCommission) is abc.ABCMeta and BaseCommission.__bases__ == (object,)
    with pytest.raises(TypeError):
        BaseCommission()

    class Incomplete(BaseCommission):
        pass

    with pytest.raises(TypeError):
        Incomplete()

    class Flat(BaseCommission):
        def get_commission(self, trade):
            with pytest.raises(NotImplementedError):
                super().get_commission(trade)
            return 1

    assert Flat().get_commission(None) == 1


def test_registry_creates_a_default_style_for_every_key_read():
    decider = OptionCommission()
    assert isinstance(decider.cal_styles, collections.defaultdict) and len(decider.cal_styles) == 0
    default = decider.get_symbol_cal_style()
    assert type(default) is PerShare and decider.cal_styles["default"] is default
    other = decider.get_symbol_cal_style(symbol="RB")
    assert type(other) is PerShare and list(decider.cal_styles) == ["default", "RB"]


def test_a_style_is_registered_under_its_own_symbol():
    decider = StockCommission(1)
    first, second = PerTrade(symbol="IF"), PerShare(symbol="IF")
    assert decider.set_symbol_cal_style(first) is None
    decider.set_symbol_cal_style(cal_style=second)
    assert decider.get_symbol_cal_style("IF") is second and len(decider.cal_styles) == 1


def test_each_decider_has_its_own_registry():
    a, b = StockCommission(1), StockCommission(1)
    a.set_symbol_cal_style(per_trade(cost=1))
    assert b.get_symbol_cal_style().values == {}


# ---- stocks and funds --------------------------------------------------------------------------------------------

def test_stock_decider_attributes():
    decider = StockCommission(2)
    assert (decider.rate, decider.multiplier, decider.min_commission) == (0.00025, 2, 5)
    assert StockCommission(multiplier=1, min_commission=0.1).min_commission == 0.1
    with pytest.raises(TypeError):
        StockCommission()


@pytest.mark.parametrize("code, side, quantity, price, multiplier, expected", [
    ("000001.XSHE", BUY, 1000, 10.0, 1, 5),
    ("000001.XSHE", BUY, 10000, 10.0, 1, 25.0),
    ("000001.XSHE", SELL, 10000, 10.0, 1, 25.0),
    ("000001.XSHE", BUY, 300, 12.34, 2, 5),
    ("000001.XSHE", BUY, 10000, 10.0, 3, 75.0),
    ("510050.XSHG", SELL, 100000, 2.5, 1, 62.5),
    ("110001", BUY, 1000, 1.0, 1, 14.77832512315271),
    ("110001", SELL, 1000, 1.0, 1, 5.0),
    ("110001", SELL, 60, 1.0, 1, 0.3),
    ("110001", BUY, 1000, 1.0, 2, 29.55665024630542),
], ids=["minimum", "by-rate", "sale-like-buy", "minimum-not-multiplied", "multiplied", "exchange-fund",
        "public-fund-buy", "public-fund-sale", "public-fund-no-minimum", "public-fund-multiplied"])
def test_stock_commission(market, make_fill, code, side, quantity, price, multiplier, expected):
    charge = StockCommission(multiplier).get_commission(make_fill(code, quantity, price, side=side))
    assert charge == pytest.approx(expected, rel=1e-15) and type(charge) is type(expected)


def test_a_charge_equal_to_the_minimum_is_the_computed_float(market, make_fill):
    charge = StockCommission(1).get_commission(make_fill("000001.XSHE", 20000, 1.0))
    assert charge == 5.0 and type(charge) is float


def test_the_minimum_applies_to_each_fill(market, make_fill):
    decider = StockCommission(1)
    charges = [decider.get_commission(make_fill("000001.XSHE", 100, 10.0)) for _ in range(3)]
    assert charges == [5, 5, 5] and sum(charges) == 15


def test_public_funds_ignore_the_decider_rates_and_styles(market, make_fill):
    decider = StockCommission(1, min_commission=50)
    decider.set_symbol_cal_style(per_trade(cost=8))
    assert decider.get_commission(make_fill("110001", 1000, 1.0, side=SELL)) == 5.0
    assert market.data_proxy.calls[-1] == ("public_fund_commission", ("110001", False))


@pytest.mark.parametrize("quantity, price, multiplier", [(100, 10.0, 1), (1000000, 50.0, 1), (100, 10.0, 3)])
def test_a_per_trade_style_charges_a_fixed_amount_per_fill(market, make_fill, quantity, price, multiplier):
    decider = StockCommission(multiplier)
    decider.set_symbol_cal_style(per_trade(cost=8))
    charge = decider.get_commission(make_fill("000001.XSHE", quantity, price, side=SELL))
    assert charge == 8.0 * multiplier and type(charge) is np.float64


def test_a_per_trade_style_without_cost_charges_the_multiplied_minimum(market, make_fill):
    decider = StockCommission(2)
    decider.set_symbol_cal_style(per_trade(note="flat"))
    charge = decider.get_commission(make_fill("000001.XSHE", 1000000, 10.0))
    assert charge == 10.0 and type(charge) is np.float64


def test_an_empty_per_trade_style_is_ignored(market, make_fill):
    decider = StockCommission(1)
    decider.set_symbol_cal_style(PerTrade())
    assert decider.get_commission(make_fill("000001.XSHE", 10000, 10.0)) == 25.0


def test_a_per_share_style_replaces_rate_and_minimum_for_good(market, make_fill):
    decider = StockCommission(1)
    decider.set_symbol_cal_style(per_share(cost=0.0003, min_trade_cost=10))
    assert decider.get_commission(make_fill("000001.XSHE", 100000, 10.0)) == pytest.approx(300.0)
    assert decider.get_commission(make_fill("000001.XSHE", 1000, 10.0)) == 10
    assert (decider.rate, decider.min_commission) == (0.0003, 10)
    decider.set_symbol_cal_style(PerShare())
    assert decider.get_commission(make_fill("000001.XSHE", 1000, 10.0)) == 10
    assert decider.get_commission(make_fill("000001.XSHE", 100000, 10.0)) == pytest.approx(300.0)


def test_a_per_share_style_lacking_a_setting_keeps_the_last_value(market, make_fill):
    decider = StockCommission(1)
    decider.set_symbol_cal_style(per_share(cost=0.001, min_trade_cost=1))
    decider.get_commission(make_fill("000001.XSHE", 100, 1.0))
    decider.set_symbol_cal_style(per_share(cost=0.002))
    assert decider.get_commission(make_fill("000001.XSHE", 100, 1.0)) == 1
    assert (decider.rate, decider.min_commission) == (0.002, 1)


def test_styles_under_other_keys_never_change_a_stock_charge(market, make_fill):
    decider = StockCommission(1)
    decider.set_symbol_cal_style(PerTrade(symbol="000001.XSHE", values={"cost": 100}))
    decider.set_symbol_cal_style(PerShare(symbol="stock", values={"cost": 0.1, "min_trade_cost": 100}))
    assert decider.get_commission(make_fill("000001.XSHE", 10000, 10.0)) == 25.0


@pytest.mark.parametrize("style, per_trade_cost, rate, minimum", [
    (None, 5, 0.00025, 5),
    (PerShare(values={"cost": 0.001, "min_trade_cost": 2}), 5, 0.001, 2),
    (PerTrade(values={"cost": 3, "min_trade_cost": 2}), 6.0, 0.00025, 5),
], ids=["no-style", "per-share", "per-trade"])
def test_style_readers(style, per_trade_cost, rate, minimum):
    decider = StockCommission(2)
    if style is not None:
        decider.set_symbol_cal_style(style)
    assert decider.get_per_trade_cost() == per_trade_cost
    assert decider.get_rate() == rate and decider.get_min_commission() == minimum
    assert (decider.rate, decider.min_commission) == (0.00025, 5)


def test_a_failing_instrument_lookup_reaches_the_caller(market, make_fill):
    with pytest.raises(AttributeError):
        StockCommission(1).get_commission(make_fill("NOPE", 100, 1.0))


# ---- futures -----------------------------------------------------------------------------------------------------

def by_value(p, q, t, m, fee):
    return p * (q - t) * m * fee


@pytest.mark.parametrize("code, effect, quantity, today, price, expected", [
    ("IF2401", OPEN, 2, 0, 4000.0, 0 + 4000.0 * 2 * 300 * 0.000023),
    ("IF2401", CLOSE, 2, 1, 4000.0, 0 + 4000.0 * 1 * 300 * 0.000023 + 4000.0 * 1 * 300 * 0.000069),
    ("IF2401", CLOSE_TODAY, 2, 1, 4000.0, 0 + 4000.0 * 1 * 300 * 0.000023 + 4000.0 * 1 * 300 * 0.000069),
    ("IF2401", CLOSE_ONLY_TODAY, 2, 1, 4000.0, 0 + 4000.0 * 1 * 300 * 0.000069),
    ("IH2401", OPEN, 2, 0, 4000.0, 0 + 4000.0 * 2 * 300 * 0.000023),
    ("RB2405", OPEN, 3, 0, 3800.0, 6.0),
    ("RB2405", CLOSE, 5, 2, 3800.0, 10.5),
    ("RB2405", CLOSE_ONLY_TODAY, 5, 2, 3800.0, 10.5),
    ("RB2405", None, 5, 0, 3800.0, 7.5),
], ids=["value-open", "value-close-split", "value-close-today", "value-close-only-today", "value-by-member",
        "contracts-open", "contracts-close-split", "contracts-close-only-today", "contracts-no-effect"])
def test_futures_commission(market, make_fill, code, effect, quantity, today, price, expected):
    fill = make_fill(code, quantity, price, position_effect=effect, close_today_amount=today)
    charge = FutureCommission(1).get_commission(fill)
    assert charge == expected and type(charge) is float


def test_futures_figures(market, make_fill):
    decider = FutureCommission(10)
    assert decider.get_commission(make_fill("IF2401", 2, 4000.0)) == pytest.approx(55.2)
    close = make_fill("IF2401", 2, 4000.0, position_effect=CLOSE, close_today_amount=1)
    assert decider.get_commission(close) == pytest.approx(27.6 + 82.8)


def test_futures_decider_attributes_play_no_part(market, make_fill):
    assert FutureCommission(1).hedge_type is HEDGE_TYPE.SPECULATION
    fill = make_fill("RB2405", 3, 3800.0)
    assert FutureCommission(100, HEDGE_TYPE.HEDGE).get_commission(fill) == FutureCommission(1).get_commission(fill)


def test_a_variety_style_replaces_the_fees_on_a_copy(market, make_fill):
    decider = FutureCommission(1)
    style = PerShare(symbol="IF", type="future", values={"symbol": "IF", "open_cost": 0.0001})
    decider.set_symbol_cal_style(style)
    charge = decider.get_commission(make_fill("IF2401", 2, 4000.0))
    assert charge == 4000.0 * 2 * 300 * 0.0001
    assert market.get_instrument("IF2401").open_position_fee == 0.000023
    assert style.values == {"symbol": "IF", "open_cost": 0.0001, "open_position_fee": 0.0001}


def test_a_variety_style_can_replace_other_fields_of_the_contract(market, make_fill):
    decider = FutureCommission(1)
    decider.set_symbol_cal_style(PerShare(symbol="RB", type="FUTURE",
                                          values={"symbol": "RB", "contract_multiplier": 1,
                                                  "account_type": "按成交额", "not_a_field": 1}))
    charge = decider.get_commission(make_fill("RB2405", 3, 3800.0))
    assert charge == 3800.0 * 3 * 1 * 2.0
    assert market.get_instrument("RB2405").account_type == "按手数"


@pytest.mark.parametrize("values, kind", [({"open_cost": 0.0001}, "future"), ({"symbol": "IH", "open_cost": 0.0001},
                                                                             "future"),
                                          ({"symbol": "IF", "open_cost": 0.0001}, "stock")],
                         ids=["no-symbol", "other-variety", "not-for-futures"])
def test_a_style_that_does_not_apply_changes_no_fee_but_gains_fee_names(market, make_fill, values, kind):
    decider = FutureCommission(1)
    style = PerShare(symbol="IF", type=kind, values=values)
    decider.set_symbol_cal_style(style)
    assert decider.get_commission(make_fill("IF2401", 2, 4000.0)) == 0 + 4000.0 * 2 * 300 * 0.000023
    assert style.values["open_position_fee"] == 0.0001


def test_reading_a_variety_without_style_registers_a_default(market, make_fill):
    decider = FutureCommission(1)
    decider.get_commission(make_fill("RB2405", 1, 3800.0))
    assert list(decider.cal_styles) == ["RB"] and type(decider.cal_styles["RB"]) is PerShare


def test_a_fee_that_is_no_number_reaches_the_caller(market, make_fill):
    market.get_instrument("RB2405").open_position_fee = "two"
    with pytest.raises(ValueError):
        FutureCommission(1).get_commission(make_fill("RB2405", 1, 3800.0))


def test_the_environment_record_is_deep_copied(market, make_fill, monkeypatch):
    copied = []
    real = copy.deepcopy

    def spy(value, *args):
        copied.append(value)
        return real(value, *args)

    monkeypatch.setattr(copy, "deepcopy", spy)
    FutureCommission(1).get_commission(make_fill("RB2405", 1, 3800.0))
    assert copied == [market.get_instrument("RB2405")]


# ---- options -----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("side, effect, expected", [(BUY, OPEN, 15), (SELL, OPEN, 0), (SELL, CLOSE, 15),
                                                    (BUY, CLOSE, 15), (SELL, None, 15)])
def test_option_commission(market, make_fill, side, effect, expected):
    charge = OptionCommission().get_commission(make_fill("10006001", 3, 0.5, side=side, position_effect=effect))
    assert charge == expected and type(charge) is int


def test_option_cost_per_contract_can_change(market, make_fill):
    decider = OptionCommission()
    assert decider.cost == 5
    decider.cost = 1.5
    assert decider.get_commission(make_fill("10006001", 4, 0.5)) == 6.0


def test_deciders_compare_with_the_package_position_effect(market, make_fill):
    from quorvel.mod.stock.decider import commission
    from quorvel.mod.stock.utils.const import POSITION_EFFECT as PACKAGE_EFFECT
    assert commission.POSITION_EFFECT is PACKAGE_EFFECT
    fill = make_fill("10006001", 3, 0.5, side=SELL, position_effect=PACKAGE_EFFECT.OPEN)
    assert OptionCommission().get_commission(fill) == 0
