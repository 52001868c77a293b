import pytest

from quorvel.mod.stock.utils import const
from tvquant.const import CustomEnum
from tvquant import const as engine_const

FIELD_LISTS = {
    "FUTURES_DAILY_FIELDS": 31, "FUTURES_MINUTE_FIELDS": 11, "STOCK_DAILY_FIELDS": 17, "STOCK_MINUTE_FIELDS": 10,
    "STOCK_TICK_FIELDS": 12, "FUND_DAILY_FIELDS": 16, "FUND_MINUTE_FIELDS": 10, "FUND_TICK_FIELDS": 12,
    "REPO_DAILY_FIELDS": 10, "REPO_MINUTE_FIELDS": 10, "OPTION_DAILY_FIELDS": 16, "OPTION_MINUTE_FIELDS": 12,
}


def test_namespace_holds_the_lists_then_the_enum_in_order():
    public = [name for name in vars(const) if not name.startswith("__")]
    assert public == ["CustomEnum", "FUTURES_INDEX_SYMBOL", "FUTURES_DAILY_FIELDS", "FUTURES_MINUTE_FIELDS",
                      "STOCK_DAILY_FIELDS", "STOCK_MINUTE_FIELDS", "STOCK_TICK_FIELDS", "FUND_DAILY_FIELDS",
                      "FUND_MINUTE_FIELDS", "FUND_TICK_FIELDS", "CLOSE_TODAY_CODE", "REPO_DAILY_FIELDS",
                      "REPO_MINUTE_FIELDS", "OPTION_DAILY_FIELDS", "OPTION_MINUTE_FIELDS", "POSITION_EFFECT"]
    assert const.CustomEnum is CustomEnum


@pytest.mark.parametrize("name, size", FIELD_LISTS.items())
def test_field_list_sizes_and_first_entry(name, size):
    fields = getattr(const, name)
    assert type(fields) is list and len(fields) == size
    assert all(type(f) is str for f in fields)
    assert fields[0] == ("date" if name == "OPTION_DAILY_FIELDS" else "trade_date")


def test_exact_contents():
    assert const.FUTURES_INDEX_SYMBOL == []
    assert const.FUTURES_MINUTE_FIELDS == ["trade_date", "open", "high", "low", "close", "volume", "turnover",
                                           "out_size", "in_size", "deal_cnt", "open_interest"]
    assert const.FUTURES_DAILY_FIELDS[13:20] == ["avg_price", "settle", "prev_settle", "pos_change", "amp_rate",
                                                 "prev_close", "main_contract"]
    assert const.FUTURES_DAILY_FIELDS[-6:] == ["d1_buy_margin", "d1_sell_margin", "d2_buy_margin",
                                               "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"]
    assert const.STOCK_DAILY_FIELDS[-1] == "is_st" and const.STOCK_DAILY_FIELDS.index("is_paused") == 6
    assert const.STOCK_MINUTE_FIELDS[-1] == "is_paused"
    assert const.FUND_DAILY_FIELDS == const.STOCK_DAILY_FIELDS[:-1]
    assert const.FUND_DAILY_FIELDS[-2:] == ["prev_close", "turnover"]
    assert const.OPTION_MINUTE_FIELDS[1] == "prev_close"
    assert const.OPTION_DAILY_FIELDS == ["date", "prev_settle", "open", "high", "low", "close", "settle",
                                         "prev_close", "change", "change1", "quote_rate", "volume", "turnover",
                                         "delta", "implied_volatility", "exercise_amount"]
    assert const.STOCK_TICK_FIELDS == ["trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate",
                                       "prev_close", "high_limit", "low_limit", "is_paused", "factor",
                                       "turnover_rate"]
    assert const.REPO_DAILY_FIELDS == const.REPO_MINUTE_FIELDS


def test_close_today_codes_repeat_ic_and_ih():
    assert const.CLOSE_TODAY_CODE == ["IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"]
    for code in ["IF", "IC", "IH", "T", "TF", "TS"]:
        assert code in const.CLOSE_TODAY_CODE
    assert "AU" not in const.CLOSE_TODAY_CODE and "if" not in const.CLOSE_TODAY_CODE
    assert "IF" not in const.FUTURES_INDEX_SYMBOL


@pytest.mark.parametrize("first, second", [
    ("FUND_MINUTE_FIELDS", "STOCK_MINUTE_FIELDS"), ("FUND_TICK_FIELDS", "STOCK_TICK_FIELDS"),
    ("REPO_DAILY_FIELDS", "REPO_MINUTE_FIELDS")])
def test_equal_lists_are_separate_objects(first, second):
    a, b = getattr(const, first), getattr(const, second)
    assert a == b and a is not b
    before = list(b)
    a.append("extra")
    try:
        assert b == before
    finally:
        a.pop()


def test_position_effect_members():
    pe = const.POSITION_EFFECT
    assert issubclass(pe, CustomEnum) and type(pe) is type(CustomEnum)
    assert pe.__module__ == "quorvel.mod.stock.utils.const" and pe.__doc__ is None
    assert [m.name for m in pe] == ["OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"]
    assert [m.value for m in pe] == ["OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"]
    assert pe("CLOSE_TODAY") is pe.CLOSE_TODAY


@pytest.mark.parametrize("name", ["OPEN", "CLOSE", "CLOSE_TODAY"])
def test_engine_members_of_the_same_name_compare_equal(name):
    ours, engines = getattr(const.POSITION_EFFECT, name), getattr(engine_const.POSITION_EFFECT, name)
    assert ours == engines and engines == ours
    assert hash(ours) == hash(engines)
    assert ours != const.POSITION_EFFECT.CLOSE_ONLY_TODAY


def test_import_fails_without_the_engine_enum_base(run_python):
    result = run_python(
        "import sys; sys.modules['tvquant.const'] = None\n"
        "try:\n    import quorvel.mod.stock.utils.const\nexcept ImportError as e:\n    print('failed', e.name)\n"
        "print('quorvel.mod.stock.utils.const' in sys.modules)")
    assert result.stdout.split() == ["failed", "tvquant.const", "False"]
