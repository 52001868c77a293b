"""Last and previous close prices, valuation, the display row and the retired properties."""
import datetime
import math
import types

import pytest

from tvquant.events import EVENT, Event

STOCK = "000001.XSHE"
NAN = float("nan")


def test_last_price_asks_the_board_while_none_is_cached(holding, stock_env):
    holding._quantity, holding._avg_price = 100, 9.0
    stock_env.price_board.last[STOCK] = 10.0
    assert holding.last_price == 10.0 and holding.market_value == 1000.0 and holding.pnl == 100.0
    stock_env.price_board.last[STOCK] = 11.0
    assert holding.last_price == 11.0 and holding.market_value == 1100.0
    assert math.isnan(holding._last_price)
    holding._last_price = 12.0
    assert holding.last_price == 12.0 and holding.market_value == 1200.0


@pytest.mark.parametrize("event, expected", [
    (None, "last"), (Event(EVENT.BAR), "last"), (Event(EVENT.TICK), "last"),
    (Event(EVENT.BEFORE_TRADING), "close"), (Event(EVENT.SETTLEMENT), "close"),
])
def test_update_stores_the_price_the_event_calls_for(holding, stock_env, event, expected):
    stock_env.price_board.last[STOCK] = 10.5
    stock_env.price_board.close[STOCK] = 10.2
    assert holding.update_last_price(event) is None
    assert holding._last_price == {"last": 10.5, "close": 10.2}[expected]


def test_update_without_an_argument_takes_the_last_price(holding, stock_env):
    stock_env.price_board.last[STOCK] = 10.5
    holding.update_last_price()
    assert holding._last_price == 10.5
    stock_env.price_board.last[STOCK] = 10.6
    holding.update_last_price(event=None)
    assert holding._last_price == 10.6


@pytest.mark.parametrize("event", [None, Event(EVENT.BAR), Event(EVENT.BEFORE_TRADING), Event(EVENT.SETTLEMENT)])
def test_a_nan_from_the_board_keeps_the_cached_price(holding, event):
    holding._last_price = 12.5
    holding.update_last_price(event)
    assert holding._last_price == 12.5


def test_post_before_trading_clears_the_cache_whatever_the_board_says(holding, stock_env):
    stock_env.price_board.last[STOCK] = 10.5
    holding._last_price = 12.5
    holding.update_last_price(types.SimpleNamespace(event_type=EVENT.POST_BEFORE_TRADING))
    assert math.isnan(holding._last_price)
    assert holding.last_price == 10.5


@pytest.mark.parametrize("bad", [NAN, float("inf"), float("-inf")])
def test_average_price_and_profit_read_zero_for_invalid_numbers(holding, stock_env, bad):
    stock_env.price_board.last[STOCK] = 10.0
    holding._quantity = 100
    holding._avg_price = bad
    assert holding.avg_price == 0 and type(holding.avg_price) is int
    assert holding.pnl == 0 and type(holding.pnl) is int
    assert holding.cost_basis == 0


def test_market_value_passes_through_the_package_guard(holding):
    holding._quantity = 10
    holding._last_price = float("inf")
    assert math.isnan(holding.market_value), "the package guard turns an infinite value into NaN"
    assert holding.sellable == 10


def test_sellable_is_not_limited_at_zero(holding):
    holding._quantity, holding._non_closable, holding._frozen = 100, 60, 50
    assert holding.sellable == -10


@pytest.mark.parametrize("accounts, expected", [
    ({}, 0),
    ({"FUTURE": types.SimpleNamespace(total_value=100)}, 0),
    ({"STOCK": types.SimpleNamespace(total_value=0)}, 0),
    ({"STOCK": types.SimpleNamespace(total_value=100), "FUTURE": types.SimpleNamespace(total_value=1e9)}, 0.25),
])
def test_value_percent_weighs_against_the_stock_account(holding, stock_env, accounts, expected):
    stock_env.portfolio = types.SimpleNamespace(accounts=accounts)
    holding._quantity, holding._last_price = 5, 5.0
    assert holding.value_percent == expected
    assert type(holding.value_percent) is (int if expected == 0 else float)


@pytest.mark.parametrize("dividend, split, expected", [
    (None, None, 10.0),
    (types.SimpleNamespace(amount=0.5), 2, 4.75),
    (types.SimpleNamespace(amount=0.5), None, 9.5),
    (None, 0, 10.0),
    (object(), 4, 2.5),
])
def test_previous_close_is_adjusted_for_the_days_actions(holding, stock_env, set_prev_close, dividend, split,
                                                         expected):
    set_prev_close(10.0)
    day = datetime.date(2024, 1, 2)
    if dividend is not None:
        stock_env.data_proxy.dividends[(STOCK, day)] = dividend
    if split is not None:
        stock_env.data_proxy.splits[(STOCK, day)] = split
    assert holding.prev_close_price == expected
    instrument = stock_env.get_instrument(STOCK)
    assert ("get_pre_close_price", (instrument, stock_env.calendar_dt)) in stock_env.data_source.calls


def test_previous_close_reads_the_holdings_own_environment(holding, stock_env, make_env, set_prev_close):
    set_prev_close(10.0)
    make_env(current_dt="2024-01-03")
    assert holding.prev_close_price == 10.0
    instrument = stock_env.get_instrument(STOCK)
    assert ("get_pre_close_price", (instrument, stock_env.calendar_dt)) in stock_env.data_source.calls


def test_markup_against_the_previous_close(holding, stock_env, set_prev_close):
    set_prev_close(10.0)
    holding._last_price = 11.0
    assert holding.markup == pytest.approx(0.1)


def test_markup_over_a_zero_previous_close_is_nan_and_the_row_still_builds(holding, set_prev_close):
    set_prev_close(0.0)
    holding._quantity, holding._last_price = 100, 11.0
    assert math.isnan(holding.markup)
    row, = holding.output_json()
    assert math.isnan(row["markup"])
    assert "'markup': nan" in repr(holding)


def test_display_row_of_a_held_position(holding, stock_env, set_prev_close):
    set_prev_close(10.0)
    holding._quantity, holding._avg_price, holding._last_price = 100, 9.5, 11.0
    rows = holding.output_json()
    assert rows == [{"symbol_ty": "CUSTOM", "asset_code": STOCK, "profit_and_loss": 150.0, "avg_price": 9.5,
                     "close_price": 11.0, "pos_amount": 100, "pos_value": 1100.0, "pos_type": "STOCK",
                     "markup": holding.markup}]
    assert list(rows[0]) == ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price",
                             "pos_amount", "pos_value", "pos_type", "markup"]


@pytest.mark.parametrize("quantity", [0, -5])
def test_display_row_is_empty_without_units_but_still_reads_prices(holding, stock_env, quantity):
    holding._quantity = quantity
    assert holding.output_json() == []
    assert stock_env.data_source.calls, "the previous close is read before the quantity test"


@pytest.mark.parametrize("name, expected", [
    ("bought_quantity", 200), ("sold_quantity", 0), ("bought_value", 200 * 7.5), ("sold_value", 0),
    ("average_cost", 7.5),
])
def test_retired_properties_warn_on_every_read(holding, recorded_logs, name, expected):
    holding._quantity, holding._avg_price = 200, 7.5
    assert getattr(holding, name) == expected
    assert getattr(holding, name) == expected
    text = "[abandon] equity_holding.{} is no longer valid.".format(name)
    assert recorded_logs.user_system_log.messages("warn") == [text, text]


def test_retired_warning_goes_through_the_modules_translation_and_logger(holding, monkeypatch):
    from quorvel.mod.stock.position_model import equity_holding
    warned = []
    monkeypatch.setattr(equity_holding, "_", lambda message: message.replace("is no longer valid", "已失效"))
    monkeypatch.setattr(equity_holding, "user_system_log", types.SimpleNamespace(warn=warned.append))
    holding._avg_price = 7.5
    assert holding.average_cost == 7.5
    assert warned == ["[abandon] equity_holding.average_cost 已失效."]


def test_retired_names_and_texts(holding):
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    assert EquityHolding.__abandon_properties__ == ["bought_quantity", "sold_quantity", "bought_value",
                                                    "sold_value", "average_cost"]
    assert EquityHolding.sold_value.__doc__ == "\n        [已弃用]\n        "
    assert EquityHolding.average_cost.__doc__ == "\n        [已弃用] 请使用 avg_price 获取持仓买入均价\n        "
    assert type(holding.sold_quantity) is int


def test_documentation_texts(stock_env):
    from quorvel.mod.stock.position_model.equity_holding import EquityHolding
    assert EquityHolding.quantity.__doc__ == "\n        [int] 当前持仓股数\n        "
    assert EquityHolding.avg_price.__doc__ == "\n        [float] 获得该持仓的买入均价，计算方法为每次买入的数量做加权平均\n        "
    assert EquityHolding.prev_close_price.__doc__ == "\n        昨日结算价\n        :return: float\n        "
    assert EquityHolding.markup.__doc__ == "\n        当日涨跌幅\n        :return: float\n        "
    assert EquityHolding.output_json.__doc__ == \
        "\n        输出到web展示的字段\n        symbol_ty: 'CUSTOM'代表定制直接字段展示\n        "
    assert EquityHolding.pnl.__doc__ is None
