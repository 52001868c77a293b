import datetime
import math
import weakref

import numpy as np
import pytest

from quorvel.mod.stock.position_model import options_holding as module
from quorvel.mod.stock.position_model.options_holding import OptionsHolding
from quorvel.mod.stock.utils.const import POSITION_EFFECT as PACKAGE_POSITION_EFFECT
from tvquant.const import SIDE
from tvquant.model import BasePosition, OptionAccount, Positions
from tvquant.utils.repr import property_repr

NaN = float("nan")

METHODS = [
    "__init__", "cal_close_today_amount", "_margin_of", "_cal_realized_pnl", "_close_holding", "apply_trade",
    "is_expired", "start_settlement", "end_settlement", "start_pre_before_trading", "end_pre_before_trading",
    "start_before_trading", "end_before_trading", "update_last_price", "update_settle_price",
    "record_holding_price", "apply_settlement", "apply_exercise", "get_state", "set_state", "output_json",
]
PROPERTIES = [
    "symbol", "type", "option_type", "datetime", "contract_multiplier", "strike_price",
    "buy_old_quantity", "sell_old_quantity", "buy_today_quantity", "sell_today_quantity", "buy_quantity",
    "sell_quantity", "open_orders", "buy_close_order_quantity", "sell_close_order_quantity",
    "closable_buy_quantity", "closable_sell_quantity",
    "transaction_cost", "buy_holding_list", "sell_holding_list", "_buy_holding_cost", "_sell_holding_cost",
    "buy_margin", "sell_margin", "margin", "buy_avg_holding_price", "sell_avg_holding_price", "buy_realized_pnl",
    "sell_realized_pnl", "liveflow_daily_pnl", "buy_avg_holding_price_before_settle",
    "sell_avg_holding_price_before_settle", "buy_holding_pnl", "sell_holding_pnl", "buy_daily_pnl",
    "sell_daily_pnl", "buy_pnl", "sell_pnl", "pnl", "buy_avg_open_price", "sell_avg_open_price", "market_value",
    "buy_market_value", "sell_market_value",
    "last_price", "prev_settle_price", "markup",
]
FIELDS = [
    ("_buy_old_holding_list", []), ("_sell_old_holding_list", []), ("_buy_today_holding_list", []),
    ("_sell_today_holding_list", []), ("_buy_avg_open_price", 0.0), ("_sell_avg_open_price", 0.0),
    ("_buy_transaction_cost", 0.0), ("_sell_transaction_cost", 0.0), ("_history_buy_holding_list", []),
    ("_history_sell_holding_list", []), ("_is_settled", False), ("_is_pre_before_trading", False),
    ("_is_before_trading", False), ("_settle_price", None), ("_buy_realized_pnl_before_settle", 0.0),
    ("_sell_realized_pnl_before_settle", 0.0), ("_buy_realized_pnl", 0.0), ("_sell_realized_pnl", 0.0),
    ("_buy_avg_holding_price_before_settle", 0.0), ("_sell_avg_holding_price_before_settle", 0.0),
    ("_old_buy_pnl", 0.0), ("_old_sell_pnl", 0.0),
]
STATE_KEYS = ["order_book_id", "last_price"] + [name[1:] for name, _ in FIELDS if name != "_settle_price"]
ROW_KEYS = ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price", "pos_amount", "pos_value",
            "pos_type", "pos_direction", "margin", "markup"]


def same(a, b):
    """Equal values of the same type, NaN equal to NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def set_lots(holding, buy_old=(), buy_today=(), sell_old=(), sell_today=()):
    holding._buy_old_holding_list = list(buy_old)
    holding._buy_today_holding_list = list(buy_today)
    holding._sell_old_holding_list = list(sell_old)
    holding._sell_today_holding_list = list(sell_today)
    return holding


# ---- module and class ----------------------------------------------------------------------------------


class TestModuleAndClass:
    def test_module_binds_its_imports_and_the_class_only(self):
        names = [name for name in vars(module) if not name.startswith("__")]
        assert names == ["SIDE", "DEFAULT_ACCOUNT_TYPE", "BasePosition", "Environment", "property_repr",
                         "POSITION_EFFECT", "OptionsHolding"]
        assert module.POSITION_EFFECT is PACKAGE_POSITION_EFFECT and module.SIDE is SIDE

    def test_class_derives_from_the_engine_position_and_uses_its_text_form(self):
        assert OptionsHolding.__bases__ == (BasePosition,)
        assert OptionsHolding.__doc__ is None
        assert OptionsHolding.__abandon_properties__ == []
        assert vars(OptionsHolding)["__repr__"] is property_repr

    def test_members_are_21_methods_and_47_read_only_properties(self):
        members = vars(OptionsHolding)
        assert len(METHODS) == 21 and len(PROPERTIES) == 47
        for name in PROPERTIES:
            assert isinstance(members[name], property) and members[name].fset is None, name
        for name in METHODS:
            assert callable(members[name]) and not isinstance(members[name], property), name
        own = {name for name in members if not name.startswith("__") or name == "__init__"}
        assert own == set(METHODS) | set(PROPERTIES) | {"__init__"}

    def test_properties_cannot_be_assigned(self, holding):
        with pytest.raises(AttributeError):
            holding.buy_quantity = 3

    def test_output_json_carries_its_documentation(self):
        assert OptionsHolding.output_json.__doc__ == "输出到web展示的字段\nsymbol_ty: 'CUSTOM'代表定制直接字段展示"


class TestConstruction:
    def test_a_new_holding_has_its_22_fields_in_order(self, holding):
        own = [name for name in vars(holding) if name not in ("_order_book_id", "_env", "_instrument", "_last_price")]
        assert own == [name for name, _ in FIELDS]
        for name, value in FIELDS:
            if name == "_settle_price":
                assert math.isnan(holding._settle_price)
            else:
                assert same(getattr(holding, name), value), name

    def test_lists_are_distinct_objects(self, holding):
        lists = [getattr(holding, name) for name, value in FIELDS if value == []]
        assert len({id(each) for each in lists}) == 6

    def test_order_book_id_by_keyword(self, option_env):
        assert OptionsHolding(order_book_id="X").order_book_id == "X"

    def test_identity(self, holding, option_env):
        assert holding.symbol == "10006001.XSHG" == holding.order_book_id
        assert holding.type == "OPTION"
        assert (holding.option_type, holding.contract_multiplier, holding.strike_price) == ("C", 100, 2.5)
        assert holding.datetime is option_env.calendar_dt

    def test_instrument_fields_are_read_afresh(self, holding, option_env):
        record = option_env.get_instrument(holding.order_book_id)
        record.contract_multiplier, record.strike_price, record.option_type = 10, 3.0, "P"
        assert (holding.option_type, holding.contract_multiplier, holding.strike_price) == ("P", 10, 3.0)

    @pytest.mark.parametrize("name", ["option_type", "contract_multiplier", "strike_price"])
    def test_instrument_fields_are_read_while_a_fresh_record_is_alive(self, holding, option_env, monkeypatch, name):
        # An engine may build the instrument record on each lookup: the field
        # must be read before the holding lets go of that record.
        events = []

        class Record(object):
            def __getattr__(self, field):
                events.append("read " + field)
                return 7

        def fresh_record(order_book_id):
            record = Record()
            weakref.finalize(record, events.append, "released")
            return record

        monkeypatch.setattr(option_env, "get_instrument", fresh_record)
        assert getattr(holding, name) == 7
        assert events == ["read " + name, "released"]

    def test_text_form_comes_from_the_properties(self, holding):
        holding._last_price = 1.0
        text = repr(holding)
        assert text.startswith("OptionsHolding(") and "buy_quantity=0" in text and "type='OPTION'" in text


# ---- quantities and close-order tallies ----------------------------------------------------------------


class TestQuantities:
    def test_an_empty_holding_gives_integer_zeros(self, holding):
        for name in ["buy_old_quantity", "sell_old_quantity", "buy_today_quantity", "sell_today_quantity",
                     "buy_quantity", "sell_quantity", "buy_close_order_quantity", "sell_close_order_quantity",
                     "closable_buy_quantity", "closable_sell_quantity"]:
            assert same(getattr(holding, name), 0), name
        assert same(holding.cal_close_today_amount(0, SIDE.SELL), 0)

    def test_sums_of_old_and_today_lots_whatever_their_prices(self, holding):
        set_lots(holding, buy_old=[(1.2, 3)], buy_today=[(1.5, 2)], sell_today=[[9.0, 1], (0.1, 4)])
        assert (holding.buy_old_quantity, holding.buy_today_quantity, holding.buy_quantity) == (3, 2, 5)
        assert (holding.sell_old_quantity, holding.sell_today_quantity, holding.sell_quantity) == (0, 5, 5)

    @pytest.mark.parametrize("lot, error", [((1.0, 2, 3), ValueError), ((1.0,), ValueError), (7, TypeError)])
    def test_a_lot_that_is_not_a_pair_fails_like_unpacking(self, holding, lot, error):
        holding._buy_today_holding_list.append(lot)
        with pytest.raises(error):
            holding.buy_quantity

    @pytest.mark.parametrize("orders, buy_tally, sell_tally", [
        ([("BUY", "OPEN", 4, 0)], 0, 0),
        ([("BUY", "CLOSE_TODAY", 5, 2)], 3, 0),
        ([("BUY", "CLOSE", 2, 0), ("BUY", "CLOSE_TODAY", 5, 2)], 5, 0),
        ([("SELL", "CLOSE_ONLY_TODAY", 6, 0)], 0, 0),
        ([("SELL", "CLOSE", 7, 0), ("SELL", "OPEN", 1, 0), ("BUY", "CLOSE", 1, 1)], 0, 7),
    ])
    def test_close_order_tallies(self, holding, option_env, make_order, orders, buy_tally, sell_tally):
        option_env.broker.open_orders = [make_order(side, effect, qty, filled) for side, effect, qty, filled in orders]
        assert holding.buy_close_order_quantity == buy_tally
        assert holding.sell_close_order_quantity == sell_tally
        assert holding.open_orders == option_env.broker.open_orders

    def test_orders_of_other_contracts_do_not_count(self, holding, option_env, make_order):
        other = make_order("SELL", "CLOSE", 3)
        other.order_book_id = "10006002.XSHG"
        option_env.broker.open_orders = [other]
        assert holding.open_orders == [] and holding.sell_close_order_quantity == 0

    def test_closable_quantities_are_not_clamped(self, holding, option_env, make_order):
        set_lots(holding, buy_today=[(1.0, 5)], sell_today=[(1.0, 2)])
        option_env.broker.open_orders = [make_order("SELL", "CLOSE", 7), make_order("BUY", "CLOSE", 1)]
        assert holding.closable_buy_quantity == -2
        assert holding.closable_sell_quantity == 1

    def test_package_position_effects_count_like_the_engine_ones(self, holding, option_env, make_order):
        order = make_order("SELL", "CLOSE", 4)
        order.offset_flag = PACKAGE_POSITION_EFFECT.CLOSE
        option_env.broker.open_orders = [order]
        assert holding.sell_close_order_quantity == 4

    @pytest.mark.parametrize("amount, side, expected", [
        (5, "SELL", 2), (2, "SELL", 0), (3, "SELL", 0), (4, "BUY", 3), (1, "BUY", 0),
    ])
    def test_close_today_amount(self, holding, amount, side, expected):
        set_lots(holding, buy_old=[(1.0, 3)], buy_today=[(1.0, 9)], sell_old=[(1.0, 1)])
        assert same(holding.cal_close_today_amount(amount, SIDE[side]), expected)


# ---- money values --------------------------------------------------------------------------------------


class TestMoneyValues:
    @pytest.fixture
    def mixed(self, holding):
        set_lots(holding, buy_old=[(0.5, 2)], buy_today=[(0.75, 2)], sell_today=[(0.5, 1)])
        holding._last_price = 0.75
        return holding

    @pytest.mark.parametrize("name, expected", [
        ("_buy_holding_cost", 250.0), ("buy_margin", 250.0), ("sell_margin", 50.0), ("margin", 300.0),
        ("buy_avg_holding_price", 0.625), ("sell_avg_holding_price", 0.5), ("buy_holding_pnl", 50.0),
        ("sell_holding_pnl", -25.0), ("liveflow_daily_pnl", 25.0), ("market_value", 225.0),
        ("buy_market_value", 300.0), ("sell_market_value", 75.0), ("buy_daily_pnl", 50.0), ("pnl", 25.0),
        ("buy_avg_holding_price_before_settle", 0.625),
    ])
    def test_values_of_a_two_sided_holding(self, mixed, name, expected):
        assert same(getattr(mixed, name), expected)

    def test_holding_lists_are_new_lists_old_lot_first(self, mixed):
        assert mixed.buy_holding_list == [(0.5, 2), (0.75, 2)]
        assert mixed.buy_holding_list is not mixed.buy_holding_list
        assert mixed.sell_holding_list == [(0.5, 1)]

    def test_a_side_without_lots(self, holding):
        holding._last_price = 1.0
        for name in ["_buy_holding_cost", "buy_margin", "buy_avg_holding_price", "margin"]:
            assert same(getattr(holding, name), 0), name
        assert holding.buy_holding_pnl == 0 and holding.buy_market_value == 0

    def test_the_settled_phase_reads_what_settlement_recorded(self, holding):
        set_lots(holding, buy_old=[(0.875, 4)])
        holding._is_settled = True
        holding._settle_price = 0.875
        holding._buy_avg_holding_price_before_settle = 0.625
        holding._buy_realized_pnl_before_settle = 10.0
        holding._buy_realized_pnl = 3.0
        holding._old_buy_pnl = 40.0
        assert holding.buy_realized_pnl == 10.0
        assert holding.buy_avg_holding_price_before_settle == 0.625
        assert holding.buy_holding_pnl == 100.0 and holding.buy_daily_pnl == 110.0
        assert holding.buy_pnl == 40.0 and holding.pnl == 40.0
        assert holding.liveflow_daily_pnl == 3.0

    def test_outside_settlement_cumulative_profit_follows_the_price(self, mixed):
        mixed._old_buy_pnl = 5.0
        assert mixed.buy_pnl == 55.0
        mixed._last_price = 0.875
        assert mixed.buy_pnl == 5.0 + (0.875 - 0.625) * 4 * 100

    def test_a_missing_price_makes_price_values_nan(self, holding):
        set_lots(holding, buy_today=[(0.5, 1)])
        for name in ["buy_holding_pnl", "buy_daily_pnl", "liveflow_daily_pnl", "market_value", "buy_market_value",
                     "sell_market_value", "buy_pnl", "sell_pnl", "pnl"]:
            assert math.isnan(getattr(holding, name)), name
        assert holding.margin == 50.0

    def test_transaction_cost_adds_both_sides(self, holding):
        holding._buy_transaction_cost, holding._sell_transaction_cost = 1.5, 2.0
        assert holding.transaction_cost == 3.5

    def test_python_number_types_are_kept(self, holding):
        set_lots(holding, buy_today=[(2, 3)])
        assert same(holding.margin, 600)
        assert same(holding.buy_avg_holding_price, 2.0)
        assert same(holding._margin_of(2, 3), 600)
        assert type(holding._margin_of(2, np.float64(0.5))) is np.float64
        assert same(holding._margin_of(2 ** 70, 1), 2 ** 70 * 100)


# ---- trade application ---------------------------------------------------------------------------------


SEQUENCES = {
    "long opens then a close takes the oldest lot first": (
        [("BUY", "OPEN", 0.5, 2, -100.0), ("BUY", "OPEN", 1.0, 3, -300.0), ("SELL", "CLOSE", 1.25, 4, 300.0)],
        {"_buy_today_holding_list": [(1.0, 1)], "_buy_realized_pnl": 200.0, "_buy_avg_open_price": 0.8,
         "_sell_realized_pnl": 0.0}),
    "short side mirrors the long side": (
        [("SELL", "OPEN", 0.5, 2, -100.0), ("SELL", "OPEN", 1.0, 3, -300.0), ("BUY", "CLOSE", 0.25, 4, 300.0)],
        {"_sell_today_holding_list": [(1.0, 1)], "_sell_realized_pnl": 200.0, "_sell_avg_open_price": 0.8,
         "_buy_realized_pnl": 0.0}),
    "close today closes the same lots": (
        [("BUY", "OPEN", 0.5, 2, -100.0), ("BUY", "OPEN", 1.0, 3, -300.0),
         ("SELL", "CLOSE_TODAY", 1.25, 4, 300.0)],
        {"_buy_today_holding_list": [(1.0, 1)], "_buy_realized_pnl": 200.0}),
    "close only today closes the same lots": (
        [("BUY", "OPEN", 0.5, 2, -100.0), ("BUY", "OPEN", 1.0, 3, -300.0),
         ("SELL", "CLOSE_ONLY_TODAY", 1.25, 4, 300.0)],
        {"_buy_today_holding_list": [(1.0, 1)], "_buy_realized_pnl": 200.0}),
    "a partial close leaves the rest of the lot": (
        [("BUY", "OPEN", 2.0, 5, -1000.0), ("SELL", "CLOSE", 2.5, 2, 400.0)],
        {"_buy_today_holding_list": [(2.0, 3)], "_buy_realized_pnl": 100.0, "_buy_avg_open_price": 2.0}),
    "a losing close of exactly the lot leaves nothing": (
        [("BUY", "OPEN", 0.5, 2, -100.0), ("SELL", "CLOSE", 0.25, 2, 100.0)],
        {"_buy_today_holding_list": [], "_buy_realized_pnl": -50.0}),
    "both sides open at once": (
        [("BUY", "OPEN", 0.5, 1, -50.0), ("SELL", "OPEN", 0.5, 2, -100.0), ("BUY", "CLOSE", 0.75, 1, 50.0)],
        {"_buy_today_holding_list": [(0.5, 1)], "_sell_today_holding_list": [(0.5, 1)],
         "_sell_realized_pnl": -25.0, "_buy_realized_pnl": 0.0}),
    "a rest goes to the end and is taken next": (
        [("BUY", "OPEN", 1.0, 3, -300.0), ("BUY", "OPEN", 2.0, 1, -200.0), ("SELL", "CLOSE", 3.0, 1, 100.0),
         ("SELL", "CLOSE", 3.0, 3, 400.0)],
        {"_buy_today_holding_list": [], "_buy_realized_pnl": 700.0}),
}


class TestTradeApplication:
    @pytest.mark.parametrize("steps, expected", SEQUENCES.values(), ids=list(SEQUENCES))
    def test_sequences(self, holding, make_fill, steps, expected):
        for side, effect, price, amount, cash in steps:
            assert same(holding.apply_trade(make_fill(side, effect, price, amount)), cash)
        for name, value in expected.items():
            assert same(getattr(holding, name), value), name

    def test_an_opening_fill_records_its_lot_history_and_cost(self, holding, option_env, make_fill):
        holding.apply_trade(make_fill("BUY", "OPEN", 0.5, 2, commission=5.0, tax=1.0))
        assert holding._buy_today_holding_list == [(0.5, 2)]
        assert holding._history_buy_holding_list == [(0.5, 2, option_env.trading_dt, 2.5)]
        assert holding._buy_transaction_cost == 6.0 and holding._sell_transaction_cost == 0.0
        assert holding._buy_avg_open_price == 0.5
        first, later = option_env.trading_dt, datetime.datetime(2024, 1, 3, 14, 0)
        option_env.trading_dt = later
        holding.apply_trade(make_fill("BUY", "OPEN", 1.0, 3, commission=6.0))
        assert holding._history_buy_holding_list == [(1.0, 3, later, 2.0), (0.5, 2, first, 2.5)]
        assert holding._buy_today_holding_list == [(1.0, 3), (0.5, 2)]
        assert holding._buy_avg_open_price == 0.8

    def test_a_closing_fill_books_its_cost_on_the_side_it_closes(self, holding, make_fill):
        holding.apply_trade(make_fill("SELL", "OPEN", 1.0, 2, commission=2.0))
        holding.apply_trade(make_fill("BUY", "CLOSE", 0.5, 1, commission=1.0))
        assert holding._sell_transaction_cost == 3.0 and holding._buy_transaction_cost == 0.0
        assert holding._sell_avg_open_price == 1.0 and holding._history_buy_holding_list == []

    def test_package_position_effect_opens_too(self, holding, make_fill):
        trade = make_fill("BUY", "OPEN", 0.5, 2)
        trade.position_effect = PACKAGE_POSITION_EFFECT.OPEN
        assert holding.apply_trade(trade) == -100.0 and holding.buy_quantity == 2

    def test_closes_take_the_old_lot_first_and_only_once(self, holding, make_fill):
        set_lots(holding, sell_old=[(2.0, 5)], sell_today=[(1.0, 1)])
        assert holding.apply_trade(make_fill("BUY", "CLOSE", 1.5, 3)) == 1100.0 - 500.0
        assert holding._sell_old_holding_list == [(2.0, 2)]
        assert holding._sell_today_holding_list == [(1.0, 1)]
        assert holding._sell_realized_pnl == 150.0

    @pytest.mark.parametrize("effect", ["CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"])
    def test_every_close_consumes_the_old_lot_then_today(self, holding, make_fill, effect):
        set_lots(holding, buy_old=[(1.0, 2)], buy_today=[(3.0, 1), (2.0, 1)])
        assert holding.apply_trade(make_fill("SELL", effect, 2.0, 3)) == 700.0 - 300.0
        assert holding._buy_old_holding_list == [] and holding._buy_today_holding_list == [(3.0, 1)]
        assert holding._buy_realized_pnl == 200.0

    def test_a_partly_used_old_lot_becomes_a_new_list(self, holding, make_fill):
        old = [(2.0, 5)]
        set_lots(holding, sell_old=old)
        holding._sell_old_holding_list = old
        holding.apply_trade(make_fill("BUY", "CLOSE", 1.5, 3))
        assert holding._sell_old_holding_list is not old and old == []

    def test_a_zero_quantity_old_lot_is_dropped_by_the_next_close(self, holding, make_fill):
        set_lots(holding, buy_old=[(1.5, 0)], buy_today=[(1.0, 2)])
        assert holding.apply_trade(make_fill("SELL", "CLOSE", 1.5, 1)) == 100.0
        assert holding._buy_old_holding_list == [] and holding._buy_today_holding_list == [(1.0, 1)]
        assert holding._buy_realized_pnl == 50.0

    def test_a_close_beyond_the_lots_closes_what_they_hold_and_says_so(self, holding, make_fill, recorded_logs):
        holding.apply_trade(make_fill("BUY", "OPEN", 0.5, 2))
        set_lots(holding, buy_old=[(0.25, 1)], buy_today=holding._buy_today_holding_list)
        assert holding.apply_trade(make_fill("SELL", "CLOSE", 1.0, 5, commission=4.0)) == 125.0
        assert holding.buy_quantity == 0 and holding._buy_old_holding_list == []
        assert holding._buy_realized_pnl == 75.0 + 100.0
        assert holding._buy_transaction_cost == 4.0
        warnings = recorded_logs.user_system_log.messages("warning")
        assert len(warnings) == 1 and "10006001.XSHG" in warnings[0] and "remaining 2 contracts" in warnings[0]

    def test_a_close_without_lots_moves_no_cash(self, holding, make_fill, recorded_logs):
        assert same(holding.apply_trade(make_fill("SELL", "CLOSE", 1.0, 2, commission=3.0)), 0)
        assert same(holding._buy_realized_pnl, 0.0) and holding._buy_transaction_cost == 3.0
        assert "remaining 2 contracts" in recorded_logs.user_system_log.messages("warning")[0]

    def test_a_covered_close_logs_nothing(self, holding, make_fill, recorded_logs):
        holding.apply_trade(make_fill("BUY", "OPEN", 0.5, 2))
        holding.apply_trade(make_fill("SELL", "CLOSE", 0.5, 2))
        assert recorded_logs.user_system_log.messages("warning") == []

    @pytest.mark.parametrize("side, effect, cost_field", [
        ("BUY", "OPEN", "_buy_transaction_cost"), ("SELL", "OPEN", "_sell_transaction_cost"),
        ("SELL", "CLOSE", "_buy_transaction_cost"), ("BUY", "CLOSE", "_sell_transaction_cost"),
    ])
    def test_a_fill_of_nothing_books_its_cost_and_moves_nothing(self, holding, make_fill, side, effect, cost_field):
        set_lots(holding, buy_today=[(1.0, 2)], sell_today=[(1.0, 2)])
        before = {name: list(getattr(holding, name)) for name, value in FIELDS if value == []}
        assert same(holding.apply_trade(make_fill(side, effect, 0.5, 0, commission=1.0)), 0.0)
        assert getattr(holding, cost_field) == 1.0
        assert {name: list(getattr(holding, name)) for name in before} == before
        assert holding._buy_avg_open_price == 0.0 and holding._sell_avg_open_price == 0.0

    def test_realized_pnl_of_one_part(self, holding):
        assert holding._cal_realized_pnl(2.0, 1.5, SIDE.BUY, 3) == 150.0
        assert holding._cal_realized_pnl(2.0, 1.5, SIDE.SELL, 3) == -150.0

    def test_close_holding_returns_integer_zero_when_nothing_is_consumed(self, holding, make_fill):
        assert same(holding._close_holding(make_fill("BUY", "CLOSE", 1.0, 1)), 0)

    def test_integer_prices_give_integer_cash(self, holding, make_fill):
        assert same(holding.apply_trade(make_fill("BUY", "OPEN", 2, 3)), -600)
        assert same(holding.apply_trade(make_fill("SELL", "CLOSE", 3, 1)), 200)
        assert same(holding._buy_realized_pnl, 100.0)

    def test_history_survives_closes_and_settlement(self, holding, option_env, make_fill):
        holding.apply_trade(make_fill("BUY", "OPEN", 1.0, 2))
        holding.apply_trade(make_fill("BUY", "OPEN", 1.0, 3))
        history = list(holding._history_buy_holding_list)
        assert [entry[1] for entry in history] == [3, 2]
        holding.apply_trade(make_fill("SELL", "CLOSE", 1.0, 5))
        option_env.data_proxy.settlement[holding.order_book_id] = 1.0
        holding._last_price = 1.0
        holding.apply_settlement()
        assert holding._history_buy_holding_list == history


class TestAccountCash:
    """The holding returns the premium tied up or freed; the options account adds the realised profit."""

    @pytest.mark.parametrize("steps, cash", [
        ([("BUY", "OPEN", 0.5, 2, 5.0), ("SELL", "CLOSE", 0.75, 2, 5.0)], 100000 + 50.0 - 10.0),
        ([("SELL", "OPEN", 0.5, 2, 5.0), ("BUY", "CLOSE", 0.25, 2, 5.0)], 100000 + 50.0 - 10.0),
        ([("BUY", "OPEN", 0.5, 2, 0.0), ("BUY", "OPEN", 1.0, 2, 0.0), ("SELL", "CLOSE", 0.5, 3, 0.0)],
         100000 - 100.0 - 0.5 * 100),
    ])
    def test_cash_after_round_trips(self, holding, make_fill, steps, cash):
        account = OptionAccount(100000, Positions(OptionsHolding))
        for side, effect, price, amount, commission in steps:
            account.apply_trade(make_fill(side, effect, price, amount, commission=commission))
        assert account._total_cash == cash

    def test_each_fill_is_applied_once(self, holding, make_fill):
        account = OptionAccount(1000, Positions(OptionsHolding))
        trade = make_fill("BUY", "OPEN", 0.5, 2, commission=1.0)
        account.apply_trade(trade)
        account.apply_trade(trade)
        assert account._total_cash == 1000 - 100.0 - 1.0
        assert account.positions.get(holding.order_book_id).buy_quantity == 2


# ---- price sources, phases and expiry ------------------------------------------------------------------


@pytest.fixture
def sources(holding, option_env):
    """Settle 1.1 today and 0.9 on the trading day before; the board opens at 1.3."""
    code = holding.order_book_id
    option_env.data_source.set_settle(code, "2024-01-03", 1.1)
    option_env.data_source.set_settle(code, "2024-01-02", 0.9)
    option_env.price_board.open[code] = 1.3
    return option_env


class TestPriceSources:
    @pytest.mark.parametrize("flags, last, settle, expected", [
        ((), NaN, NaN, 1.3),
        ((), 1.25, 1.05, 1.25),
        (("_is_settled",), NaN, NaN, 1.1),
        (("_is_settled",), 1.25, 1.05, 1.05),
        (("_is_pre_before_trading",), NaN, 1.05, 0.9),
        (("_is_pre_before_trading",), 1.25, NaN, 1.25),
        (("_is_before_trading",), 1.25, NaN, 0.9),
        (("_is_before_trading",), NaN, 1.05, 1.05),
        (("_is_settled", "_is_before_trading"), 1.25, NaN, 1.1),
        (("_is_pre_before_trading", "_is_before_trading"), 1.25, 1.05, 1.25),
    ])
    def test_last_price_by_phase(self, holding, sources, flags, last, settle, expected):
        for flag in flags:
            setattr(holding, flag, True)
        holding._last_price, holding._settle_price = last, settle
        assert holding.last_price == expected
        assert same(holding._last_price, last) and same(holding._settle_price, settle)

    def test_the_previous_day_is_asked_even_with_a_cached_price(self, holding, sources):
        holding._is_pre_before_trading = True
        holding._last_price = 1.25
        assert holding.last_price == 1.25
        assert [name for name, _ in sources.data_source.calls] == ["get_pre_trade_date"]

    def test_no_source_has_a_price(self, holding, option_env):
        assert math.isnan(holding.last_price)
        holding._is_settled = True
        assert math.isnan(holding.last_price)

    def test_update_last_price_keeps_the_cache_without_a_board_price(self, holding, sources):
        holding.update_last_price()
        assert holding._last_price == 1.3
        sources.price_board.open.clear()
        holding.update_last_price()
        assert holding._last_price == 1.3 and holding.last_price == 1.3

    def test_update_settle_price_caches_todays_settle(self, holding, sources):
        holding._is_settled = True
        holding.update_settle_price()
        assert holding._settle_price == 1.1
        sources.data_source.set_settle(holding.order_book_id, "2024-01-03", NaN)
        holding.update_settle_price()
        assert holding._settle_price == 1.1

    @pytest.mark.parametrize("start, end, flag", [
        ("start_settlement", "end_settlement", "_is_settled"),
        ("start_pre_before_trading", "end_pre_before_trading", "_is_pre_before_trading"),
        ("start_before_trading", "end_before_trading", "_is_before_trading"),
    ])
    def test_each_phase_method_sets_only_its_flag(self, holding, start, end, flag):
        flags = ["_is_settled", "_is_pre_before_trading", "_is_before_trading"]
        assert getattr(holding, start)() is None
        assert [getattr(holding, f) for f in flags] == [f == flag for f in flags]
        getattr(holding, start)()
        assert getattr(holding, flag) is True
        getattr(holding, end)()
        assert [getattr(holding, f) for f in flags] == [False, False, False]

    def test_prev_settle_price_from_the_day_bar_or_the_day_before(self, holding, sources):
        assert holding.prev_settle_price == 0.9
        sources.data_source.set_prev_settle(holding.order_book_id, "2024-01-03", 1.0)
        assert holding.prev_settle_price == 1.0

    @pytest.mark.parametrize("prev_settle, expected", [(1.0, 0.25), (2.5, -0.5), (0.0, NaN), (0, NaN), (NaN, NaN)])
    def test_markup(self, holding, sources, prev_settle, expected):
        sources.data_source.set_prev_settle(holding.order_book_id, "2024-01-03", prev_settle)
        holding._last_price = 1.25
        assert same(holding.markup, expected)

    @pytest.mark.parametrize("trading_dt, expired", [
        (datetime.datetime(2024, 1, 23, 15, 0), False),
        (datetime.datetime(2024, 1, 24, 0, 0), True),
        (datetime.datetime(2024, 1, 24, 14, 55), True),
        (datetime.datetime(2024, 1, 25, 9, 30), True),
        (datetime.datetime(2024, 3, 1, 9, 30), True),
    ])
    def test_expired_on_and_after_the_expiry_day(self, holding, option_env, trading_dt, expired):
        option_env.trading_dt = trading_dt
        assert holding.is_expired() is expired


# ---- settlement and exercise ---------------------------------------------------------------------------


class TestSettlement:
    def test_settlement_collapses_each_side_at_the_settle_price(self, holding, option_env):
        set_lots(holding, buy_today=[(1.0, 1)], sell_old=[(2.0, 2)])
        holding._buy_realized_pnl, holding._sell_realized_pnl = 7.0, -3.0
        holding._last_price = 1.5
        option_env.data_proxy.settlement[holding.order_book_id] = 1.5
        holding.apply_settlement()
        assert holding._buy_old_holding_list == [(1.5, 1)] and holding._sell_old_holding_list == [(1.5, 2)]
        assert holding._buy_today_holding_list == [] and holding._sell_today_holding_list == []
        assert same(holding._buy_realized_pnl, 0.0) and same(holding._sell_realized_pnl, 0.0)
        assert (holding._buy_realized_pnl_before_settle, holding._sell_realized_pnl_before_settle) == (7.0, -3.0)
        assert holding._old_buy_pnl == 50.0 + 7.0 and holding._old_sell_pnl == 100.0 - 3.0
        assert math.isnan(holding._settle_price)
        assert option_env.data_proxy.calls[-1] == ("get_settle_price", (holding.order_book_id, option_env.calendar_dt))

    def test_a_side_without_contracts_gets_an_empty_lot(self, holding, option_env):
        set_lots(holding, buy_today=[(1.0, 1)])
        holding._last_price = 1.0
        option_env.data_proxy.settlement[holding.order_book_id] = 1.5
        holding.apply_settlement()
        assert holding._sell_old_holding_list == [(1.5, 0)]
        assert holding.output_json()[0]["pos_direction"] == "LONG" and len(holding.output_json()) == 1

    def test_record_holding_price(self, holding):
        set_lots(holding, buy_old=[(0.5, 2)], buy_today=[(0.75, 2)])
        holding.record_holding_price()
        assert holding._buy_avg_holding_price_before_settle == 0.625
        assert same(holding._sell_avg_holding_price_before_settle, 0)

    def test_a_settled_day_end_to_end(self, holding, option_env, make_fill):
        code = holding.order_book_id
        holding.apply_trade(make_fill("BUY", "OPEN", 0.5, 2))
        holding.apply_trade(make_fill("SELL", "OPEN", 1.0, 1))
        holding.apply_trade(make_fill("BUY", "CLOSE", 0.5, 1))
        option_env.data_source.set_settle(code, "2024-01-03", 0.75)
        option_env.data_proxy.settlement[code] = 0.75
        holding.record_holding_price()
        holding.start_settlement()
        holding.update_settle_price()
        holding.apply_settlement()
        # While settled the values describe the day just settled.
        assert holding.buy_daily_pnl == 50.0 and holding.sell_realized_pnl == 50.0
        assert holding.buy_pnl == 50.0 and holding.sell_pnl == 50.0 and holding.pnl == 100.0
        assert holding.margin == 150.0
        holding.end_settlement()
        holding._last_price = 0.75
        assert holding.buy_pnl == 50.0 and holding.sell_pnl == 50.0
        assert holding.buy_daily_pnl == 0.0 and holding.buy_old_quantity == 2
        assert holding.cal_close_today_amount(2, SIDE.SELL) == 0

    def test_without_a_settle_price_the_lots_keep_their_prices(self, holding, option_env, recorded_logs,
                                                                 make_fill):
        set_lots(holding, buy_old=[(1.0, 1)], buy_today=[(1.5, 1)], sell_today=[(0.1, 3)])
        holding._last_price = 1.0
        margins = (holding.buy_margin, holding.sell_margin)
        holding.apply_settlement()
        assert holding._buy_old_holding_list == [(1.5, 1), (1.0, 1)]
        assert holding._sell_old_holding_list == [(0.1, 3)]
        assert (holding.buy_margin, holding.sell_margin) == margins
        assert holding._buy_today_holding_list == [] and holding._sell_today_holding_list == []
        warnings = recorded_logs.user_system_log.messages("warning")
        assert warnings == ["10006001.XSHG缺少结算价，持仓保持原价格"]
        # The next close takes the oldest lot, at its own price.
        holding.apply_trade(make_fill("SELL", "CLOSE", 1.2, 1))
        assert holding._buy_old_holding_list == [(1.5, 1)]
        assert holding.buy_realized_pnl == pytest.approx((1.2 - 1.0) * 1 * holding.contract_multiplier)

    def test_without_a_settle_price_an_empty_side_keeps_no_lot(self, holding, option_env):
        set_lots(holding, buy_today=[(1.0, 2)])
        holding._last_price = 1.0
        holding.apply_settlement()
        assert holding._buy_old_holding_list == [(1.0, 2)] and holding._sell_old_holding_list == []
        assert holding.sell_margin == 0 and holding.margin == 200.0

    def test_exercise_changes_nothing(self, holding, make_fill):
        holding.apply_trade(make_fill("BUY", "OPEN", 0.5, 2))
        before = {name: getattr(holding, name) for name, _ in FIELDS}
        before_lists = {name: list(value) for name, value in before.items() if isinstance(value, list)}
        assert holding.apply_exercise() is None
        assert all(getattr(holding, name) is value for name, value in before.items())
        assert {name: list(getattr(holding, name)) for name in before_lists} == before_lists


# ---- state and display rows ----------------------------------------------------------------------------


class TestState:
    def test_a_new_holding_state(self, holding, option_env):
        option_env.price_board.open[holding.order_book_id] = 0.7
        state = holding.get_state()
        assert list(state) == STATE_KEYS and len(state) == 23
        assert state["order_book_id"] == holding.order_book_id and state["last_price"] == 0.7
        for name, value in FIELDS:
            if name != "_settle_price":
                assert same(state[name[1:]], value), name

    def test_round_trip_into_a_new_holding(self, holding, option_env, make_fill):
        holding.apply_trade(make_fill("BUY", "OPEN", 0.5, 2, commission=1.0))
        holding.apply_trade(make_fill("SELL", "OPEN", 1.0, 1, commission=1.0))
        option_env.data_proxy.settlement[holding.order_book_id] = 0.75
        holding._settle_price = 0.75
        holding.start_settlement()
        holding.apply_settlement()
        holding.apply_trade(make_fill("SELL", "CLOSE", 1.0, 1))
        state = holding.get_state()
        assert state["last_price"] == 0.75

        restored = OptionsHolding(holding.order_book_id)
        assert restored.set_state(state) is None
        assert restored._last_price == 0.75 and math.isnan(restored._settle_price)
        for name, _ in FIELDS:
            if name != "_settle_price":
                assert getattr(restored, name) is getattr(holding, name), name
        assert restored._is_settled is True
        # The settle price is not saved: settled again, the restored holding asks the data source.
        assert math.isnan(restored.last_price)
        option_env.data_source.set_settle(holding.order_book_id, "2024-01-03", 0.75)
        assert restored.get_state() == state

    def test_lists_are_shared_both_ways(self, holding, option_env):
        option_env.price_board.open[holding.order_book_id] = 0.7
        holding.get_state()["buy_today_holding_list"].append((1.0, 2))
        assert holding.buy_quantity == 2
        state = holding.get_state()
        given = [(2.0, 1)]
        state["sell_old_holding_list"] = given
        holding.set_state(state)
        given.append((2.0, 4))
        assert holding.sell_quantity == 5

    def test_another_contract_state_is_refused_and_changes_nothing(self, holding, option_env):
        option_env.price_board.open[holding.order_book_id] = 0.7
        state = dict(holding.get_state(), order_book_id="10006002.XSHG", old_buy_pnl=9.0)
        with pytest.raises(AssertionError) as caught:
            holding.set_state(state)
        assert caught.value.args == () and holding._old_buy_pnl == 0.0
        state.pop("order_book_id")
        with pytest.raises(KeyError):
            holding.set_state(state)

    def test_without_assertions_another_contract_state_is_refused_too(self, run_python):
        code = (
            "import sys\n"
            "from tvquant.testing import install_environment\n"
            "from quorvel.mod.stock.position_model.options_holding import OptionsHolding\n"
            "assert sys.flags.optimize == 1\n"
            "install_environment()\n"
            "h = OptionsHolding('A')\n"
            "state = dict(OptionsHolding('B').__dict__)\n"
            "state = {k.lstrip('_'): v for k, v in state.items()}\n"
            "state['last_price'] = 1.5\n"
            "state['old_buy_pnl'] = 9.0\n"
            "try:\n"
            "    h.set_state(state)\n"
            "except AssertionError as error:\n"
            "    print('refused', error.args, h._old_buy_pnl, h._last_price, h._order_book_id)\n")
        assert run_python(code, env={"PYTHONOPTIMIZE": "1"}).stdout.split() == ["refused", "()", "0.0", "nan", "A"]

    def test_a_missing_key_fails_before_any_change(self, holding, option_env):
        option_env.price_board.open[holding.order_book_id] = 0.7
        before = dict(vars(holding))
        state = dict(holding.get_state(), old_buy_pnl=9.0, buy_avg_open_price=0.3)
        del state["old_sell_pnl"]
        with pytest.raises(KeyError, match="old_sell_pnl"):
            holding.set_state(state)
        assert vars(holding).keys() == before.keys() and all(vars(holding)[k] is v for k, v in before.items())


class TestDisplayRows:
    @pytest.fixture
    def quoted(self, holding, option_env):
        option_env.data_source.set_prev_settle(holding.order_book_id, "2024-01-03", 0.5)
        holding._last_price = 0.75
        return holding

    def test_a_flat_holding_shows_nothing(self, quoted):
        assert quoted.output_json() == []

    def test_a_short_holding_shows_one_row(self, quoted, make_fill):
        quoted.apply_trade(make_fill("SELL", "OPEN", 0.5, 2))
        assert quoted.output_json() == [{
            "symbol_ty": "CUSTOM", "asset_code": "10006001.XSHG", "profit_and_loss": -50.0, "avg_price": 0.5,
            "close_price": 0.75, "pos_amount": 2, "pos_value": 150.0, "pos_type": "OPTION",
            "pos_direction": "SHORT", "margin": 100.0, "markup": 0.5}]

    def test_both_sides_long_first(self, quoted, make_fill):
        quoted.apply_trade(make_fill("BUY", "OPEN", 0.25, 4))
        quoted.apply_trade(make_fill("BUY", "OPEN", 0.75, 4))
        quoted.apply_trade(make_fill("SELL", "OPEN", 1.0, 1))
        rows = quoted.output_json()
        assert [list(row) for row in rows] == [ROW_KEYS, ROW_KEYS]
        assert [row["pos_direction"] for row in rows] == ["LONG", "SHORT"]
        assert rows[0]["avg_price"] == 0.5 and rows[0]["margin"] == 400.0 and rows[0]["profit_and_loss"] == 200.0
        assert rows[1]["pos_amount"] == 1 and rows[1]["profit_and_loss"] == 25.0

    def test_rows_with_a_missing_price_or_previous_settle(self, holding, option_env):
        set_lots(holding, buy_today=[(1.0, 2)])
        option_env.data_source.set_prev_settle(holding.order_book_id, "2024-01-03", 0.0)
        [row] = holding.output_json()
        assert math.isnan(row["close_price"]) and math.isnan(row["pos_value"]) and math.isnan(row["markup"])
        assert row["pos_amount"] == 2 and row["margin"] == 200.0


class TestWithTradeRecords:
    """The package's own fill record drives the holding and the account like the double does."""

    @pytest.fixture
    def record(self, holding):
        from quorvel.mod.stock.trade import Trade
        from tvquant.const import POSITION_EFFECT

        def make(side, effect, price, amount, commission=0.0, tax=0.0):
            return Trade.__from_create__(1, price, amount, SIDE[side], POSITION_EFFECT[effect], holding.order_book_id,
                                         commission, tax, frozen_price=price)
        return make

    def test_open_and_close(self, holding, option_env, record):
        assert holding.apply_trade(record("BUY", "OPEN", 0.5, 2, commission=5.0, tax=1.0)) == -100.0
        assert holding._history_buy_holding_list == [(0.5, 2, option_env.trading_dt, 2.5)]
        assert holding.apply_trade(record("SELL", "CLOSE_TODAY", 0.75, 1, commission=2.0)) == 50.0
        assert holding._buy_realized_pnl == 25.0 and holding._buy_transaction_cost == 8.0
        assert holding._buy_today_holding_list == [(0.5, 1)]

    def test_account_cash_end_to_end(self, holding, record):
        account = OptionAccount(100000, Positions(OptionsHolding))
        opening = record("SELL", "OPEN", 0.5, 2, commission=5.0)
        closing = record("BUY", "CLOSE", 0.25, 2, commission=5.0)
        assert opening.exec_id != closing.exec_id
        account.apply_trade(opening)
        assert account._total_cash == 100000 - 100.0 - 5.0
        account.apply_trade(closing)
        assert account._total_cash == 100000 + 50.0 - 10.0
        assert account.positions.get(holding.order_book_id).sell_quantity == 0
