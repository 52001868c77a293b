"""FuturesHolding: lots, quantities, prices, margins, fills, settlement and output."""
import datetime
import math

import pytest

from tvquant.const import POSITION_EFFECT, SIDE

IF = "IF2401"   # index futures: today's lots close first
T = "T2403"     # bond futures: today's lots close first
RB = "RB2405"   # commodity futures: the old lot closes first

BUY, SELL = SIDE.BUY, SIDE.SELL
OPEN = POSITION_EFFECT.OPEN
CLOSE = POSITION_EFFECT.CLOSE
CLOSE_TODAY = POSITION_EFFECT.CLOSE_TODAY
CLOSE_ONLY_TODAY = POSITION_EFFECT.CLOSE_ONLY_TODAY

LOT_FIELDS = ("_buy_old_holding_list", "_buy_today_holding_list", "_sell_old_holding_list",
              "_sell_today_holding_list")


def lots_of(holding):
    return {field: getattr(holding, field) for field in LOT_FIELDS}


def same(a, b):
    """Equal value and type (NaN equals NaN)."""
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return type(a) is type(b) and a == b


# ---- module, class and saved state -------------------------------------------------------------

def test_module_binds_the_class_and_its_imports():
    from quorvel.mod.stock.position_model import futures_holding as module
    from quorvel.mod.stock.utils.const import POSITION_EFFECT as PACKAGE_EFFECT
    from tvquant.model.base_position import BasePosition

    holding_cls = module.FuturesHolding
    assert holding_cls.__bases__ == (BasePosition,)
    assert holding_cls.__doc__ is None
    assert holding_cls.__module__ == "quorvel.mod.stock.position_model.futures_holding"
    assert holding_cls.__abandon_properties__ == []
    assert module.POSITION_EFFECT is PACKAGE_EFFECT
    assert module.SIDE is SIDE


GUARDED = {"market_value", "buy_market_value", "sell_market_value", "buy_holding_pnl", "sell_holding_pnl",
           "buy_pnl", "sell_pnl", "markup", "last_price"}
PLAIN = {"quantity", "long_amount", "holding_pnl", "daily_pnl", "pnl", "margin", "cost", "profit_rate",
         "draw_down", "prev_settle_price", "_buy_holding_cost", "type", "contract_multiplier"}


@pytest.mark.parametrize("name", sorted(GUARDED | PLAIN))
def test_members_are_read_only_properties_and_nine_pass_the_value_guard(name):
    from quorvel.mod.stock.position_model.futures_holding import FuturesHolding

    member = FuturesHolding.__dict__[name]
    assert isinstance(member, property) and member.fset is None
    assert hasattr(member.fget, "__wrapped__") == (name in GUARDED)


def test_documentation_texts():
    from quorvel.mod.stock.position_model.futures_holding import FuturesHolding

    assert FuturesHolding.markup.__doc__ == "当日涨跌幅"
    assert FuturesHolding.prev_settle_price.__doc__ == "昨日结算价"
    assert FuturesHolding.update_settle_price.__doc__ == "更新结算价"
    assert FuturesHolding.apply_settlement.__doc__ == "开始结算时执行的方法"
    assert "symbol_ty: 'CUSTOM'代表定制直接字段展示" in FuturesHolding.output_json.__doc__


def test_new_holding_state(futures_holding):
    state = futures_holding(IF).get_state()
    assert list(state) == [
        "order_book_id", "buy_old_holding_list", "sell_old_holding_list", "buy_today_holding_list",
        "sell_today_holding_list", "buy_transaction_cost", "sell_transaction_cost", "buy_avg_open_price",
        "sell_avg_open_price", "settle_price", "is_settled", "is_trading", "positions_days", "max_profit_rate"]
    assert state["order_book_id"] == IF
    for key in ("buy_old_holding_list", "sell_old_holding_list", "buy_today_holding_list",
                "sell_today_holding_list"):
        assert state[key] == []
    for key in ("buy_transaction_cost", "sell_transaction_cost", "buy_avg_open_price", "sell_avg_open_price",
                "settle_price"):
        assert same(state[key], 0.0)
    assert state["is_settled"] is False and state["is_trading"] is False
    assert state["positions_days"] is None
    assert same(state["max_profit_rate"], 0)


def test_state_round_trip_keeps_costs_and_shares_the_lists(futures_holding, fill):
    holding = futures_holding(IF)
    holding.apply_trade(fill(BUY, OPEN, 100, 2, transaction_cost=3.0))
    holding.apply_trade(fill(SELL, OPEN, 101, 1, transaction_cost=5.0))
    holding.apply_trade(fill(BUY, CLOSE, 99, 1))
    state = holding.get_state()
    assert state["buy_transaction_cost"] == 3.0 and state["sell_transaction_cost"] == 5.0
    assert state["buy_today_holding_list"] is holding._buy_today_holding_list

    restored = futures_holding(IF)
    restored.set_state(state)
    assert restored.get_state() == state
    assert restored.long_transaction_cost == 3.0 and restored.short_transaction_cost == 5.0
    assert same(restored.buy_realized_pnl, 0.0) and same(restored.sell_realized_pnl, 0.0)
    # The restored holding adopts the given list objects.
    state["buy_today_holding_list"].append((90, 1))
    assert restored.long_today_amount == 3


def test_set_state_leaves_optional_fields_when_absent(futures_holding):
    holding = futures_holding(IF)
    holding._position_days = datetime.datetime(2024, 1, 2)
    holding._max_profit_rate = 0.2
    state = futures_holding(IF).get_state()
    del state["positions_days"], state["max_profit_rate"]
    holding.set_state(state)
    assert holding._position_days == datetime.datetime(2024, 1, 2)
    assert holding._max_profit_rate == 0.2


def test_set_state_missing_required_key_changes_nothing(futures_holding):
    holding = futures_holding(IF)
    state = holding.get_state()
    state.update(buy_today_holding_list=[(100, 1)], buy_transaction_cost=7.0, settle_price=350.0)
    del state["sell_transaction_cost"]
    with pytest.raises(KeyError, match="sell_transaction_cost"):
        holding.set_state(state)
    assert holding._buy_today_holding_list == [] and holding._buy_transaction_cost == 0.0
    assert holding._settle_price == 0.0


def test_set_state_of_another_contract_fails_before_any_change(futures_holding):
    holding = futures_holding(IF)
    state = futures_holding(T).get_state()
    state["buy_transaction_cost"] = 9.0
    with pytest.raises(AssertionError) as raised:
        holding.set_state(state)
    assert str(raised.value) == ""
    assert holding._buy_transaction_cost == 0.0


def test_set_state_checks_the_contract_without_assertions_too(run_python):
    result = run_python(
        "import sys\n"
        "from quorvel.mod.stock.position_model.futures_holding import FuturesHolding\n"
        "assert sys.flags.optimize == 1\n"
        "h = FuturesHolding('IF2401')\n"
        "state = FuturesHolding('T2403').get_state()\n"
        "state['settle_price'] = 1.5\n"
        "try:\n"
        "    h.set_state(state)\n"
        "except AssertionError as error:\n"
        "    print('refused', error.args, h._settle_price, h._order_book_id)\n",
        env={"PYTHONOPTIMIZE": "1"})
    assert result.stdout.split() == ["refused", "()", "0.0", "IF2401"]


def test_identity_properties_ask_the_engine_at_every_read(futures_env, futures_holding):
    holding = futures_holding(IF)
    assert holding.type == "FUTURE"
    assert holding.symbol == IF
    assert holding.underlying_symbol == "IF"
    assert holding.contract_multiplier == 10
    futures_env.data_proxy.instruments(IF).contract_multiplier = 300
    assert holding.contract_multiplier == 300


# ---- quantities and open-order tallies --------------------------------------------------------------

def test_new_holding_quantities_are_integer_zero(futures_holding):
    holding = futures_holding(IF)
    for name in ("buy_old_quantity", "long_today_amount", "sell_old_quantity", "short_today_amount", "long_amount",
                 "short_amount", "quantity", "buy_open_order_quantity", "sell_open_order_quantity",
                 "buy_close_order_quantity", "sell_close_order_quantity", "closable_buy_quantity",
                 "closable_sell_quantity", "totalamt", "todayamt", "closeablemat"):
        assert same(getattr(holding, name), 0), name


def test_old_and_today_lots_add_up(futures_holding):
    holding = futures_holding(IF, buy_old=[(95.0, 5)], buy_today=[[100.0, 1]])  # a restored lot may be a list
    assert (holding.buy_old_quantity, holding.long_today_amount, holding.long_amount) == (5, 1, 6)
    assert (holding.quantity, holding.totalamt, holding.todayamt) == (6, 6, 1)


def test_a_malformed_lot_fails_with_the_unpacking_error(futures_holding):
    holding = futures_holding(IF, buy_today=[(100.0, 1, "extra")])
    with pytest.raises(ValueError, match="too many values to unpack"):
        holding.long_today_amount


class OrderDouble(object):
    """An open order; reading a member the tally should not read fails the test."""

    def __init__(self, side, offset_flag, quantity, filled=0, readable=("side", "offset_flag",
                                                                        "unfilled_quantity")):
        self._values = {"side": side, "offset_flag": offset_flag, "unfilled_quantity": quantity - filled}
        self._readable = readable
        self.order_book_id = IF

    def __getattr__(self, name):
        if name not in ("side", "offset_flag", "unfilled_quantity"):
            raise AttributeError(name)
        if name not in self._readable:
            raise AssertionError("{} read".format(name))
        return self._values[name]


@pytest.mark.parametrize("order, tallies", [
    (OrderDouble(BUY, OPEN, 3), {"buy_open_order_quantity": 3}),
    (OrderDouble(SELL, OPEN, 4, filled=1), {"sell_open_order_quantity": 3}),
    (OrderDouble(BUY, CLOSE, 2), {"buy_close_order_quantity": 2}),
    (OrderDouble(SELL, CLOSE, 10, filled=4), {"sell_close_order_quantity": 6}),
    (OrderDouble(SELL, CLOSE_TODAY, 5), {"sell_close_order_quantity": 5}),
    (OrderDouble(BUY, CLOSE_ONLY_TODAY, 7), {}),
])
def test_open_order_tallies_by_side_and_offset_flag(futures_env, futures_holding, order, tallies):
    futures_env.broker.open_orders.append(order)
    holding = futures_holding(IF, buy_old=[(95.0, 8)], sell_today=[(100.0, 8)])
    for name in ("buy_open_order_quantity", "sell_open_order_quantity", "buy_close_order_quantity",
                 "sell_close_order_quantity"):
        assert getattr(holding, name) == tallies.get(name, 0), name
    assert holding.closable_buy_quantity == 8 - tallies.get("sell_close_order_quantity", 0)
    assert holding.closable_sell_quantity == 8 - tallies.get("buy_close_order_quantity", 0)


def test_tallies_read_the_flag_and_quantity_only_when_needed(futures_env, futures_holding):
    futures_env.broker.open_orders.extend([
        OrderDouble(SELL, CLOSE, 4, readable=("side",)),
        OrderDouble(BUY, CLOSE, 4, readable=("side", "offset_flag")),
    ])
    assert futures_holding(IF).buy_open_order_quantity == 0


def test_closable_quantity_is_not_clamped(futures_env, futures_holding):
    futures_env.broker.open_orders.append(OrderDouble(SELL, CLOSE, 5))
    holding = futures_holding(IF, buy_today=[(100.0, 2)], sell_today=[(100.0, 1)])
    assert holding.closable_buy_quantity == -3
    assert holding.closeablemat == -2


# ---- prices and profit -----------------------------------------------------------------------------

def test_new_holding_values(futures_env, futures_holding):
    futures_env.price_board.last[IF] = 10.0
    holding = futures_holding(IF)
    for name in ("market_value", "buy_market_value", "sell_market_value", "buy_holding_pnl", "sell_holding_pnl",
                 "holding_pnl", "realized_pnl", "daily_pnl", "buy_pnl", "sell_pnl", "pnl"):
        assert getattr(holding, name) == 0, name
    assert same(holding.avg_price, 0)
    assert same(holding.cost, 0.0)
    assert same(holding.profit_rate, 0)
    assert same(holding.position_days, 0)
    assert same(holding.max_profit_rate, 0)
    assert same(holding.draw_down, 0.0)


@pytest.fixture
def long_two_at_100(futures_env, futures_holding, fill):
    futures_env.price_board.last[IF] = 103
    holding = futures_holding(IF)
    holding.apply_trade(fill(BUY, OPEN, 100, 2, transaction_cost=4.0))
    return holding


def test_long_position_values(long_two_at_100):
    holding = long_two_at_100
    assert same(holding.buy_market_value, 2060) and same(holding.market_value, 2060)
    assert holding.buy_holding_pnl == 60 and holding.buy_pnl == 60 and holding.daily_pnl == 60
    assert same(holding.avg_price, 100.0)
    # The cost carries the contract multiplier, so the profit rate is a true rate.
    assert same(holding.cost, 2004.0)
    assert holding.profit_rate == pytest.approx(60 / 2004)


def test_values_after_a_settlement_collapse(futures_env, set_settle, long_two_at_100):
    holding = long_two_at_100
    set_settle(102)
    holding.apply_settlement()
    holding.init_position_state()
    holding.end_settlement()
    assert holding.buy_holding_pnl == 20 and holding.daily_pnl == 20
    assert holding.buy_pnl == 60
    assert same(holding.cost, 2000.0)


def test_short_position_values(futures_env, futures_holding, fill):
    futures_env.price_board.last[IF] = 45
    holding = futures_holding(IF)
    holding.apply_trade(fill(SELL, OPEN, 50, 1))
    assert holding.sell_market_value == 450 and holding.market_value == -450
    assert holding.sell_pnl == 50
    assert same(holding.avg_price, 50.0)


def test_avg_price_is_the_mean_of_both_opening_prices(futures_env, futures_holding):
    futures_env.price_board.last[IF] = 100
    holding = futures_holding(IF, buy_today=[(100, 1)], sell_today=[(110, 3)])
    holding._buy_avg_open_price, holding._sell_avg_open_price = 100, 110
    holding._buy_transaction_cost = 2.0
    assert same(holding.avg_price, 105.0)
    assert same(holding.cost, 105.0 * 4 * 10 + 2.0)


def test_a_closed_side_keeps_counting_in_avg_price(futures_env, futures_holding, fill):
    futures_env.price_board.last[IF] = 100
    holding = futures_holding(IF)
    holding.apply_trade(fill(BUY, OPEN, 90, 1))
    holding.apply_trade(fill(SELL, CLOSE, 95, 1))
    holding.apply_trade(fill(SELL, OPEN, 110, 1))
    assert holding.avg_price == 100.0


def test_flat_holding_after_collapse_has_no_cost(set_settle, long_two_at_100, fill):
    holding = long_two_at_100
    holding.apply_trade(fill(SELL, CLOSE, 103, 2))
    set_settle(103)
    holding.apply_settlement()
    holding.init_position_state()
    assert same(holding.cost, 0.0)
    assert same(holding.profit_rate, 0)


@pytest.mark.parametrize("rate, peak, expected", [
    (0.05, 0.10, abs(1.05 / 1.10 - 1)),   # about 0.04545
    (0.2, 0.1, abs(1.2 / 1.1 - 1)),       # above the peak also counts
])
def test_draw_down(futures_holding, rate, peak, expected):
    from quorvel.mod.stock.position_model.futures_holding import FuturesHolding

    class AtRate(FuturesHolding):
        profit_rate = rate

    holding = AtRate(IF)
    holding._max_profit_rate = peak
    assert holding.draw_down == pytest.approx(expected)


def test_position_days_counts_whole_days_since_the_first_fill(futures_env, futures_holding, fill):
    futures_env.calendar_dt = datetime.datetime(2024, 1, 2, 10, 0)
    holding = futures_holding(IF)
    holding.apply_trade(fill(BUY, OPEN, 100, 1))
    futures_env.calendar_dt = datetime.datetime(2024, 1, 3, 14, 0)
    holding.apply_trade(fill(BUY, OPEN, 100, 1))
    futures_env.calendar_dt = datetime.datetime(2024, 1, 5, 9, 0)
    assert holding._position_days == datetime.datetime(2024, 1, 2, 10, 0)
    assert same(holding.position_days, 2)


def test_daily_pnl_adds_holding_and_realized_profit_across_sides(futures_env, futures_holding, fill):
    futures_env.price_board.last[IF] = 100
    holding = futures_holding(IF, buy_today=[(90, 1)], sell_today=[(95, 2), (95, 1)])
    holding.apply_trade(fill(BUY, CLOSE, 97, 1))   # short lot closed at a loss of 20
    assert holding.buy_holding_pnl == 100 and holding.sell_holding_pnl == -100
    assert holding.realized_pnl == -20
    assert holding.daily_pnl == holding.holding_pnl + holding.realized_pnl == -20


def test_missing_price_makes_values_nan(futures_holding):
    holding = futures_holding(IF, buy_today=[(100, 1)])   # the price board knows no price
    assert math.isnan(holding.buy_market_value) and math.isnan(holding.daily_pnl)


# ---- margins and costs -----------------------------------------------------------------------------

@pytest.fixture
def long_lots(futures_holding):
    return futures_holding(IF, buy_old=[(95, 1)], buy_today=[(100, 2)])


def test_margins_value_the_lots_at_their_prices(long_lots):
    assert long_lots.buy_holding_list == [(95, 1), (100, 2)]
    assert same(long_lots._buy_holding_cost, 2950)
    assert long_lots.long_margin == pytest.approx(295.0)
    assert long_lots.buy_avg_holding_price == pytest.approx(2950 / 3 / 10)


def test_margins_before_and_after_settlement(set_settle, long_lots):
    set_settle(98)
    long_lots.apply_settlement()
    assert long_lots.long_margin == pytest.approx(294.0)
    # Holding cost and average holding price stay at the lot prices.
    assert same(long_lots._buy_holding_cost, 2950)
    assert long_lots.buy_avg_holding_price == pytest.approx(2950 / 3 / 10)
    long_lots.init_position_state()
    long_lots.end_settlement()
    assert long_lots.buy_holding_list == [(98, 3)]
    assert long_lots.long_margin == pytest.approx(294.0)
    assert same(long_lots.buy_avg_holding_price, 98.0)


def test_side_without_lots(futures_holding):
    holding = futures_holding(IF, buy_old=[(98.0, 0)])
    assert same(holding._sell_holding_cost, 0)
    assert same(holding.short_margin, 0.0)
    assert same(holding.sell_avg_holding_price, 0)
    assert same(holding.long_margin, 0.0)


def test_both_sides_add_up_and_rates_are_asked_each_read(futures_env, futures_holding):
    holding = futures_holding(IF, buy_today=[(100, 1)], sell_today=[(100, 1)])
    assert holding.margin == pytest.approx(holding.long_margin + holding.short_margin) == pytest.approx(200.0)
    futures_env.broker.margin_rates[IF] = {"long": 0.2, "short": 0.1}
    assert holding.margin == pytest.approx(300.0)


def test_holding_list_is_a_new_list(long_lots):
    listed = long_lots.buy_holding_list
    listed.append((1, 1))
    assert long_lots.long_amount == 3


def test_transaction_cost_of_an_open_and_a_close_goes_to_the_side_they_hit(futures_holding, fill):
    holding = futures_holding(IF)
    holding.apply_trade(fill(BUY, OPEN, 100, 1, transaction_cost=3.0))
    holding.apply_trade(fill(SELL, CLOSE, 100, 1, transaction_cost=2.0))
    assert (holding.long_transaction_cost, holding.short_transaction_cost, holding.transaction_cost) == \
        (5.0, 0.0, 5.0)


# ---- applying fills --------------------------------------------------------------------------------

def test_opening_fills_insert_newest_lots_and_tie_up_margin(futures_holding, fill):
    holding = futures_holding(IF)
    assert same(holding.apply_trade(fill(BUY, OPEN, 100, 2)), -200.0)
    assert holding._buy_avg_open_price == 100.0
    assert holding._buy_today_holding_list == [(100, 2)]
    assert holding.apply_trade(fill(BUY, OPEN, 110, 1)) == pytest.approx(-110.0)
    assert holding._buy_avg_open_price == (100 * 2 + 1 * 110) / 3
    assert holding._buy_today_holding_list == [(110, 1), (100, 2)]
    assert holding.apply_trade(fill(SELL, OPEN, 105, 3, transaction_cost=1.5)) == pytest.approx(-315.0)
    assert holding._sell_today_holding_list == [(105, 3)]
    assert holding._sell_transaction_cost == 1.5


@pytest.mark.parametrize("side", [BUY, SELL])
def test_an_opening_fill_of_no_contracts_books_its_cost_only(futures_holding, fill, side):
    holding = futures_holding(IF)
    assert holding.apply_trade(fill(side, OPEN, 100, 0, transaction_cost=1.0)) == 0
    prefix = "_buy" if side is BUY else "_sell"
    assert getattr(holding, prefix + "_avg_open_price") == 0.0
    assert getattr(holding, prefix + "_today_holding_list") == []
    assert getattr(holding, prefix + "_transaction_cost") == 1.0
    holding.apply_trade(fill(side, OPEN, 100, 2))
    holding.apply_trade(fill(side, OPEN, 120, 0))
    assert getattr(holding, prefix + "_avg_open_price") == 100.0
    assert getattr(holding, prefix + "_today_holding_list") == [(100, 2)]


OLD_AND_TODAY_LONG = {"buy_old": [(95, 3)], "buy_today": [(100, 2)]}
OLD_AND_TODAY_SHORT = {"sell_old": [(95, 3)], "sell_today": [(100, 2)]}


@pytest.mark.parametrize("code, side, effect, start, quantity, price, lots, cash, realized", [
    # Index and bond futures close today's lots first, then the old lot.
    (IF, SELL, CLOSE, OLD_AND_TODAY_LONG, 4, 105,
     {"_buy_old_holding_list": [(95, 1)], "_buy_today_holding_list": []}, 390.0 + 300, 300),
    (T, SELL, CLOSE, OLD_AND_TODAY_LONG, 4, 105,
     {"_buy_old_holding_list": [(95, 1)], "_buy_today_holding_list": []}, 390.0 + 300, 300),
    (IF, SELL, CLOSE_TODAY, OLD_AND_TODAY_LONG, 4, 105,
     {"_buy_old_holding_list": [(95, 1)], "_buy_today_holding_list": []}, 390.0 + 300, 300),
    (IF, BUY, CLOSE, OLD_AND_TODAY_SHORT, 4, 90,
     {"_sell_old_holding_list": [(95, 1)], "_sell_today_holding_list": []}, 390.0 + 300, 300),
    # Other kinds close the old lot first, then today's.
    (RB, SELL, CLOSE, OLD_AND_TODAY_LONG, 4, 105,
     {"_buy_old_holding_list": [], "_buy_today_holding_list": [(100, 1)]}, 385.0 + 350, 350),
    (RB, SELL, CLOSE_TODAY, OLD_AND_TODAY_LONG, 4, 105,
     {"_buy_old_holding_list": [], "_buy_today_holding_list": [(100, 1)]}, 385.0 + 350, 350),
    (RB, BUY, CLOSE, OLD_AND_TODAY_SHORT, 4, 90,
     {"_sell_old_holding_list": [], "_sell_today_holding_list": [(100, 1)]}, 385.0 + 250, 250),
    # Close-only-today takes today's lots whatever the kind.
    (IF, SELL, CLOSE_ONLY_TODAY, OLD_AND_TODAY_LONG, 2, 105,
     {"_buy_old_holding_list": [(95, 3)], "_buy_today_holding_list": []}, 200.0 + 100, 100),
    (RB, SELL, CLOSE_ONLY_TODAY, OLD_AND_TODAY_LONG, 2, 105,
     {"_buy_old_holding_list": [(95, 3)], "_buy_today_holding_list": []}, 200.0 + 100, 100),
    # The oldest of today's lots goes first; the rest of a lot stays the oldest.
    (IF, SELL, CLOSE, {"buy_today": [(110, 1), (100, 2)]}, 2, 105,
     {"_buy_old_holding_list": [], "_buy_today_holding_list": [(110, 1)]}, 200.0 + 100, 100),
    (IF, SELL, CLOSE, {"buy_today": [(110, 1), (100, 2)]}, 1, 105,
     {"_buy_old_holding_list": [], "_buy_today_holding_list": [(110, 1), (100, 1)]}, 100.0 + 50, 50),
    (IF, SELL, CLOSE, {"buy_today": [(100, 2)]}, 1, 105,
     {"_buy_old_holding_list": [], "_buy_today_holding_list": [(100, 1)]}, 100.0 + 50, 50),
])
def test_closing_fills_take_lots_by_kind_and_offset_flag(futures_holding, fill, code, side, effect, start, quantity,
                                                         price, lots, cash, realized):
    holding = futures_holding(code, **start)
    buy_open_price = holding._buy_avg_open_price
    returned = holding.apply_trade(fill(side, effect, price, quantity, order_book_id=code))
    for field, expected in lots.items():
        assert getattr(holding, field) == expected, field
    assert returned == pytest.approx(cash)
    closed_side_realized = holding._sell_realized_pnl if side == BUY else holding._buy_realized_pnl
    other_side_realized = holding._buy_realized_pnl if side == BUY else holding._sell_realized_pnl
    assert same(closed_side_realized, float(realized))
    assert same(other_side_realized, 0.0)
    assert holding._buy_avg_open_price == buy_open_price


def test_realized_profit_keeps_integer_arithmetic(futures_holding, fill):
    holding = futures_holding(IF, **OLD_AND_TODAY_LONG)
    assert same(holding._close_today_first(fill(SELL, CLOSE, 105, 4)), 300)
    holding = futures_holding(IF, buy_today=[(100.5, 2)])
    assert same(holding._close_holding(fill(SELL, CLOSE, 105, 2)), 90.0)


def test_an_old_lot_comes_back_unchanged_when_today_lots_cover_the_close(futures_holding, fill):
    holding = futures_holding(IF, buy_old=[(95, 3)], buy_today=[(100, 2)])
    old_list = holding._buy_old_holding_list
    holding.apply_trade(fill(SELL, CLOSE, 105, 2))
    assert holding._buy_old_holding_list == [(95, 3)]
    assert holding._buy_old_holding_list is not old_list

    holding = futures_holding(IF, buy_old=[(95, 0)], buy_today=[(100, 2)])
    holding.apply_trade(fill(SELL, CLOSE, 105, 2))
    assert holding._buy_old_holding_list == []


def test_old_lot_is_closed_against_its_own_price(futures_holding, fill):
    holding = futures_holding(RB, buy_old=[(98, 2)])
    holding._buy_avg_open_price = 90.0
    holding.apply_trade(fill(SELL, CLOSE, 100, 2, order_book_id=RB))
    assert holding.buy_realized_pnl == 40


def test_position_days_is_set_by_the_first_fill_only(futures_env, futures_holding, fill):
    holding = futures_holding(IF)
    first = futures_env.calendar_dt
    holding.apply_trade(fill(BUY, OPEN, 100, 1))
    futures_env.calendar_dt = datetime.datetime(2024, 1, 3, 9, 0)
    holding.apply_trade(fill(SELL, CLOSE, 100, 1))
    assert holding._position_days == first


def test_margin_of_and_realized_pnl_helpers(futures_holding):
    holding = futures_holding(IF)
    assert same(holding._margin_of(2, 100), 2000)
    assert same(holding._cal_realized_pnl(100, 95, BUY, 2), 100)
    assert same(holding._cal_realized_pnl(100, 95, SELL, 2), -100)


@pytest.mark.parametrize("amount, side, expected", [(5, SELL, 2), (2, SELL, 0), (5, BUY, 4), (1, BUY, 0)])
def test_close_today_amounts(futures_holding, amount, side, expected):
    holding = futures_holding(IF, buy_old=[(95, 3)], buy_today=[(100, 2)], sell_old=[(95, 1)],
                              sell_today=[(100, 4)])
    assert same(holding.cal_close_today_amount(amount, side), expected)
    assert holding.get_close_today_amount(side) == (2 if side == SELL else 4)


def test_an_error_midway_keeps_the_steps_already_done(futures_env, futures_holding, fill):
    del futures_env.broker.margin_rates[IF]
    holding = futures_holding(IF)
    with pytest.raises(KeyError):
        holding.apply_trade(fill(BUY, OPEN, 100, 2, transaction_cost=1.0))
    assert holding._buy_today_holding_list == [(100, 2)]
    assert holding._buy_transaction_cost == 1.0


# ---- closes beyond the lots ------------------------------------------------------------------------

@pytest.mark.parametrize("code, effect, start, quantity, closed, lots_left", [
    # Today-first: takes today's lots and the old lot, then stops.
    (IF, CLOSE, {"buy_old": [(95, 1)], "buy_today": [(100, 2)]}, 5, 3, []),
    # Old-first with nothing at all: no error on the empty lists.
    (RB, CLOSE, {}, 2, 0, []),
    (RB, CLOSE, {"buy_today": [(100, 1)]}, 3, 1, []),
    # Close-only-today takes today's lots only and leaves the old lot.
    (IF, CLOSE_ONLY_TODAY, {"buy_old": [(95, 3)], "buy_today": [(100, 2)]}, 3, 2, [(95, 3)]),
    (IF, CLOSE_ONLY_TODAY, {"buy_old": [(95, 3)]}, 1, 0, [(95, 3)]),
])
def test_a_close_beyond_the_lots_closes_what_is_there_and_warns(recorded_logs, futures_holding, fill, code, effect,
                                                                 start, quantity, closed, lots_left):
    holding = futures_holding(code, **start)
    margin_before = holding.margin
    returned = holding.apply_trade(fill(SELL, effect, 105, quantity, transaction_cost=10.0, order_book_id=code))
    assert holding.buy_holding_list == lots_left
    assert holding.long_amount == sum(quantity for _, quantity in lots_left)
    assert returned == pytest.approx(margin_before - holding.margin + holding.buy_realized_pnl)
    # Only what was closed pays its share of the fill's cost.
    assert holding.long_transaction_cost == pytest.approx(10.0 * closed / quantity)
    assert recorded_logs.user_system_log.messages("warn") == [
        "{}平仓{}手超过可平持仓，未平的{}手已忽略".format(code, quantity, quantity - closed)]


def test_a_covered_close_books_the_whole_cost_and_warns_nothing(recorded_logs, futures_holding, fill):
    holding = futures_holding(IF, buy_today=[(100, 2)])
    holding.apply_trade(fill(SELL, CLOSE, 105, 2, transaction_cost=10.0))
    assert same(holding.long_transaction_cost, 10.0)
    assert recorded_logs.user_system_log.messages("warn") == []


# ---- prices and phases -----------------------------------------------------------------------------

def test_last_price_follows_the_settlement_phase(futures_env, set_settle, futures_holding):
    futures_env.price_board.last[IF] = 351.0
    set_settle(350.0)
    holding = futures_holding(IF)
    assert holding.last_price == 351.0
    holding.start_settlement()
    holding.update_settle_price()
    assert holding.last_price == 350.0
    holding.end_settlement()
    assert holding.last_price == 351.0
    asked = [(name, args[0].order_book_id, args[1]) for name, args in futures_env.data_source.calls]
    assert asked == [("get_settle_price", IF, futures_env.calendar_dt)]


@pytest.mark.parametrize("previous, expected", [(100.0, 0.05), (0.0, math.nan), (math.nan, math.nan)])
def test_markup_against_the_previous_settlement_price(futures_env, set_prev_settle, futures_holding, previous,
                                                      expected):
    futures_env.price_board.last[IF] = 105.0
    set_prev_settle(previous)
    holding = futures_holding(IF)
    assert holding.prev_settle_price == previous or math.isnan(previous)
    if math.isnan(expected):
        assert math.isnan(holding.markup)
    else:
        assert holding.markup == pytest.approx(expected)


def test_trading_flag_flips_by_truth(futures_holding):
    holding = futures_holding(IF)
    holding.update_trading_state()
    holding.update_trading_state()
    assert holding._is_trading is False
    holding._is_trading = "restored"
    holding.update_trading_state()
    assert holding._is_trading is False


def test_date_and_datetime_are_the_environments(futures_env, futures_holding):
    futures_env.calendar_dt = datetime.datetime(2024, 1, 2, 21, 5)
    futures_env.trading_dt = datetime.datetime(2024, 1, 3, 21, 5)
    holding = futures_holding(IF)
    assert holding.datetime is futures_env.calendar_dt
    assert holding.date is futures_env.trading_dt


# ---- daily settlement ------------------------------------------------------------------------------

def test_settlement_collapses_each_side_into_one_old_lot(set_settle, futures_holding):
    set_settle(350.0)
    holding = futures_holding(IF, buy_today=[(351.0, 1), (348.0, 2)])
    holding._buy_avg_open_price = 349.0
    holding._buy_transaction_cost, holding._buy_realized_pnl = 2.0, 30.0
    holding.apply_settlement()
    holding.init_position_state()
    assert lots_of(holding) == {"_buy_old_holding_list": [(350.0, 3)], "_buy_today_holding_list": [],
                                "_sell_old_holding_list": [(350.0, 0)], "_sell_today_holding_list": []}
    for field in ("_buy_transaction_cost", "_sell_transaction_cost", "_buy_realized_pnl", "_sell_realized_pnl"):
        assert same(getattr(holding, field), 0.0)
    assert holding._buy_avg_open_price == 349.0
    assert holding._is_settled is True


def test_collapse_without_settlement_uses_the_stored_price(futures_holding):
    holding = futures_holding(IF)
    holding.init_position_state()
    assert holding._buy_old_holding_list == [(0.0, 0)] and holding._sell_old_holding_list == [(0.0, 0)]


@pytest.mark.parametrize("peak, rate, expected", [(0.10, 0.05, 0.10), (0.10, 0.12, 0.12), (0, -0.03, 0)])
def test_settlement_raises_the_peak_profit_rate(futures_env, peak, rate, expected):
    from quorvel.mod.stock.position_model.futures_holding import FuturesHolding

    class AtRate(FuturesHolding):
        profit_rate = rate

    holding = AtRate(IF)
    holding._max_profit_rate = peak
    holding.apply_settlement()
    assert same(holding.max_profit_rate, expected)


def test_settlement_without_a_price_keeps_the_lots_at_their_prices(recorded_logs, futures_holding, fill):
    holding = futures_holding(IF, buy_old=[(95, 1)], buy_today=[(100, 2)], sell_today=[(101, 1)])
    holding.apply_settlement()          # the data source has no settlement price: NaN
    holding.init_position_state()
    holding.end_settlement()
    assert lots_of(holding) == {"_buy_old_holding_list": [(100, 2), (95, 1)], "_buy_today_holding_list": [],
                                "_sell_old_holding_list": [(101, 1)], "_sell_today_holding_list": []}
    assert recorded_logs.user_system_log.messages("warn") == ["{}缺少结算价，持仓保持原价格".format(IF)]
    assert holding.long_margin == pytest.approx(295.0)
    # The next day closes the kept lots oldest first.
    holding.apply_trade(fill(SELL, CLOSE, 105, 2))
    assert holding._buy_old_holding_list == [(100, 1)]
    assert holding.buy_realized_pnl == 150


# ---- text form and display rows --------------------------------------------------------------------

def test_text_form_lists_22_properties_in_order(futures_env, set_prev_settle, futures_holding):
    futures_env.price_board.last[IF] = 100.0
    set_prev_settle(100.0)
    text = repr(futures_holding(IF))
    assert text.startswith("FuturesHolding({'symbol': 'IF2401', 'pnl': ")
    keys = ["symbol", "pnl", "daily_pnl", "transaction_cost", "margin", "market_value", "long_transaction_cost",
            "long_margin", "long_today_amount", "long_amount", "long_cost_basis", "short_transaction_cost",
            "short_margin", "short_today_amount", "short_amount", "short_cost_basis", "last_price", "datetime",
            "position_days", "profit_rate", "draw_down", "markup"]
    positions = [text.index("'{}': ".format(key)) for key in keys]
    assert positions == sorted(positions)
    assert text.endswith("'markup': 0.0})")


@pytest.mark.parametrize("lots, directions", [
    ({}, []),
    ({"buy_today": [(100, 2)]}, ["LONG"]),
    ({"buy_today": [(100, 2)], "sell_today": [(101, 1)]}, ["LONG", "SHORT"]),
    ({"buy_old": [(100, 0)], "sell_today": [(101, 1)]}, ["SHORT"]),
])
def test_display_rows_show_the_sides_that_hold_contracts(futures_env, set_prev_settle, futures_holding, lots,
                                                         directions):
    futures_env.price_board.last[IF] = 105.0
    set_prev_settle(100.0)
    rows = futures_holding(IF, **lots).output_json()
    assert [row["pos_direction"] for row in rows] == directions


def test_display_row_fields(futures_env, set_prev_settle, futures_holding, fill):
    futures_env.price_board.last[IF] = 105.0
    set_prev_settle(100.0)
    holding = futures_holding(IF)
    holding.apply_trade(fill(SELL, OPEN, 110, 2))
    (row,) = holding.output_json()
    assert row == {"symbol_ty": "CUSTOM", "asset_code": IF, "profit_and_loss": 100.0, "avg_price": 110.0,
                   "close_price": 105.0, "pos_amount": 2, "pos_value": 2100.0, "pos_type": "FUTURE",
                   "pos_direction": "SHORT", "margin": pytest.approx(220.0), "markup": pytest.approx(0.05)}
    assert list(row) == ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price", "pos_amount",
                         "pos_value", "pos_type", "pos_direction", "margin", "markup"]


# ---- the package's own fill records ----------------------------------------------------------------

@pytest.fixture
def trade_record(futures_env):
    """Fills made as the engine's matcher makes them, with the package's Trade."""
    from quorvel.mod.stock.trade import Trade

    def make(side, effect, price, amount, commission=0.0, tax=0.0, code=IF):
        return Trade.__from_create__(1, price, amount, side, effect, code, commission, tax, frozen_price=price)
    return make


def test_a_trading_day_with_trade_records(futures_env, set_settle, futures_holding, trade_record):
    from quorvel.mod.stock.utils.const import POSITION_EFFECT as PACKAGE_EFFECT

    futures_env.price_board.last[IF] = 101
    holding = futures_holding(IF, buy_old=[(95, 1)])
    assert holding.apply_trade(trade_record(BUY, OPEN, 100, 2, commission=3.0, tax=1.0)) == pytest.approx(-200.0)
    # A record carrying the package's own position effect closes alike.
    returned = holding.apply_trade(trade_record(SELL, PACKAGE_EFFECT.CLOSE, 102, 2, commission=2.0))
    assert returned == pytest.approx(200.0 + 40)
    assert holding.buy_holding_list == [(95, 1)]
    assert (holding.buy_realized_pnl, holding.long_transaction_cost) == (40.0, 6.0)
    set_settle(103)
    holding.apply_settlement()
    holding.init_position_state()
    holding.end_settlement()
    assert holding.buy_holding_list == [(103, 1)] and holding.long_transaction_cost == 0.0
    assert holding.apply_trade(trade_record(SELL, CLOSE_ONLY_TODAY, 104, 1)) == 0.0
    assert holding.buy_holding_list == [(103, 1)]
