"""Tax of one fill: stamp duty on stock sales only."""
import abc

import pytest

from quorvel.mod.stock.decider.tax import BaseTax, FutureTax, OptionTax, StockTax
from tvquant.const import SIDE


@pytest.fixture
def market(make_env, make_instrument):
    return make_env(instruments=[make_instrument("600000.XSHG"), make_instrument("510050.XSHG", type="fund"),
                                 make_instrument("110001", type="PublicFund"), make_instrument("X", type="Stock"),
                                 make_instrument("NOKIND", type=None)])


@pytest.mark.parametrize("code, side, quantity, price, expected", [
    ("600000.XSHG", SIDE.SELL, 200, 12.5, 2.5),
    ("600000.XSHG", SIDE.SELL, 100, 9.5, 950.0 * 0.001),
    ("600000.XSHG", SIDE.BUY, 100, 9.5, 0),
    ("510050.XSHG", SIDE.SELL, 100, 9.5, 0),
    ("110001", SIDE.SELL, 100, 9.5, 0),
    ("X", SIDE.SELL, 100, 9.5, 0),
    ("NOKIND", SIDE.SELL, 100, 9.5, 0),
], ids=["sale", "sale-unrounded", "buy", "exchange-fund", "public-fund", "kind-letter-case", "kind-none"])
def test_stock_tax(market, make_fill, code, side, quantity, price, expected):
    tax = StockTax().get_tax(make_fill(code, quantity, price, side=side))
    assert tax == expected and type(tax) is type(expected)


def test_the_product_is_not_rounded(market):
    assert repr(StockTax().cal_tax("600000.XSHG", 9.5, 100, SIDE.SELL)) == "0.9500000000000001"


@pytest.mark.parametrize("kwargs, rate", [({}, 0.001), ({"rate": None}, 0.001), ({"rate": 0}, 0),
                                          ({"rate": 0.0}, 0.0), ({"rate": False}, False), ({"rate": 0.002}, 0.002)])
def test_only_none_stands_for_the_default_rate(kwargs, rate):
    decider = StockTax(**kwargs)
    assert decider.rate == rate and type(decider.rate) is type(rate)


def test_a_zero_rate_taxes_nothing(market):
    tax = StockTax(rate=0).cal_tax(symbol="600000.XSHG", price=10.0, amount=100, side=SIDE.SELL)
    assert tax == 0 and type(tax) is float


def test_a_new_rate_takes_effect_on_the_next_fill(market, make_fill):
    decider = StockTax()
    fill = make_fill("600000.XSHG", 1000, 10.0, side=SIDE.SELL)
    assert decider.get_tax(fill) == 10.0
    decider.rate = 0.0005
    assert decider.get_tax(fill) == 5.0


def test_get_tax_passes_the_fill_to_cal_tax(market, make_fill):
    seen = []

    class Recording(StockTax):
        def cal_tax(self, symbol, price, amount, side):
            seen.append((symbol, price, amount, side))
            return "charged"

    assert Recording().get_tax(make_fill("600000.XSHG", 300, 7.0, side=SIDE.SELL)) == "charged"
    assert seen == [("600000.XSHG", 7.0, 300, SIDE.SELL)]


def test_an_unknown_instrument_reaches_the_caller(market):
    with pytest.raises(AttributeError):
        StockTax().cal_tax("NOPE", 1.0, 1, SIDE.SELL)


@pytest.mark.parametrize("cls", [FutureTax, OptionTax])
def test_futures_and_options_are_untaxed(cls):
    assert cls().rate == 0
    decider = cls(rate=0.5)
    assert decider.rate == 0.5
    tax = decider.get_tax(object())
    assert tax == 0 and type(tax) is int


def test_base_is_abstract():
    assert type(BaseTax) is abc.ABCMeta and BaseTax.__bases__ == (object,)
    with pytest.raises(TypeError):
        BaseTax()

    class Incomplete(BaseTax):
        pass

    with pytest.raises(TypeError):
        Incomplete()
    with pytest.raises(NotImplementedError):
        BaseTax.get_tax(StockTax(), None)
