"""The study module itself: what importing it builds, its export list, names and help texts."""
import inspect
import textwrap

import pytest

ALL = ["get_price_future", "get_candle_stick_future", "get_futures_dominate", "get_futures_info", "get_future_code",
       "get_all_securities", "get_dividend_information", "get_option_code", "get_tick"]
HELPERS = ["get_price_stock", "operate_index", "minute_step_process", "get_trade_minutes", "day_step_process",
           "generate_pd_data", "get_wek_interval", "get_mon_interval", "get_yea_interval"]
CHECKED = ["get_price_future", "get_future_code", "get_futures_info", "get_futures_dominate", "get_all_securities",
           "get_dividend_information", "get_tick"]


def test_the_export_list_and_a_wildcard_import(study_api):
    assert study_api.__all__ == ALL
    namespace = {}
    exec("from quorvel.mod.stock.study_api import *", namespace)
    assert sorted(name for name in namespace if name != "__builtins__") == sorted(ALL)
    for name in HELPERS:
        assert callable(getattr(study_api, name)) and name not in namespace


@pytest.mark.parametrize("name, parameters", [
    ("get_price_future", "(symbol_list, start_date, end_date, fre_step, fields=None, skip_paused=False, fq=None, "
                         "bar_count=0, is_panel=0)"),
    ("get_price_stock", "(inst_id_list, start_date, end_date, fre_step='1d', fields=None, bar_count=0, fq='pre')"),
    ("get_candle_stick_future", "(securities, end_date='20180101', fre_step='1d', fields=None, skip_paused=False, "
                                "fq='pre', bar_count=0, is_panel=False)"),
    ("get_futures_dominate", "(symbol, date=None, seq=0)"),
    ("get_dividend_information", "(symbol, start_date, end_date, fields=None)"),
    ("get_option_code", "(date=None)"),
    ("operate_index", "(result_frame, end_dt, oneminute=False)"),
    ("day_step_process", "(frequency, date_list, securities, fields, skip_paused, fq, bar_count, is_panel)"),
])
def test_signatures(study_api, name, parameters):
    assert str(inspect.signature(getattr(study_api, name))) == parameters
    assert getattr(study_api, name).__name__ == name


def test_every_public_callable_shows_what_it_accepts(study_api):
    from support.signature_walk import check_module
    count, faults = check_module(study_api)
    assert faults == []
    assert count >= len(ALL) + len(HELPERS)


def test_seven_functions_are_behind_the_argument_check(study_api):
    for name in ALL + HELPERS:
        assert hasattr(getattr(study_api, name), "__wrapped__") is (name in CHECKED), name


def text(*lines):
    return "\n" + "".join(("    " + line if line else "") + "\n" for line in lines) + "    "


HELP = {
    "get_price_future": text(":param inst_id_list:", ":param start_date:", ":param end_date:", ":param fre_step:",
                             ":param fields:", ":param skip_paused:", ":param fq:", ":param bar_count:",
                             ":param is_panel:", ":return:"),
    "get_future_code": text("获取某一期货品种在策略当前日期的可交易合约order_book_id列表。按照到期月份，下标从小到大排列，"
                            "返回列表中第一个合约对应的就是该品种的近月合约。", "",
                            ":param str underlying_symbol: 期货合约品种，例如沪深300股指期货为'IF'",
                            ":param date 20160101", ":return: list[`str`]", "", ":example:"),
    "get_futures_info": text("获取合约种类的信息"),
    "get_futures_dominate": text("获取期货主力合约、次主力合约等等", ":param symbol: 期货合约品种，例如沪深300股指期货为'IF'",
                                 ":param date: ‘20200308’",
                                 ":param seq: 默认为0表示主力合约，为1表示次主力合约，依次按序列推，超出序列返回None",
                                 ":return: str 期货代码"),
    "get_option_code": text("获取可交易的50ETF期权代码", ":param date: 日期，不传表示当天", ":return: pandas.DataFrame"),
}


@pytest.mark.parametrize("name", ALL + HELPERS)
def test_help_texts(study_api, name):
    assert getattr(study_api, name).__doc__ == HELP.get(name)


# ---- importing, in fresh interpreters -------------------------------------------------------------------------

PRELUDE = textwrap.dedent("""
    import os, sys
    import bcolz
    from quorvel.mod.talvo import setting
    folder = os.path.join(setting.INFO_PATH, "stock")
    os.makedirs(folder, exist_ok=True)
    bcolz.carray([20200102, 20200103], rootdir=os.path.join(folder, "trading_dates.bcolz")).flush()
    from quorvel.mod.stock.data import data_proxy
    made = []
    class CountedProxy(data_proxy.DataProxy):
        def __init__(self, source):
            made.append(source)
            super().__init__(source)
    data_proxy.DataProxy = CountedProxy
""")


def test_the_data_proxy_is_made_once_over_the_process_data_source(run_python):
    out = run_python(PRELUDE + textwrap.dedent("""
        from quorvel.mod.stock.data.quick_feed import QuickFeed
        feed = QuickFeed()
        from quorvel.mod.stock import study_api
        first = study_api.data_proxy
        del sys.modules["quorvel.mod.stock.study_api"]
        from quorvel.mod.stock import study_api as again
        print(first._data_source is feed, again is study_api, again.data_proxy is first, len(made))
    """)).stdout.split()
    assert out == ["True", "True", "True", "1"]


def test_a_failing_data_source_fails_the_import(run_python):
    result = run_python(textwrap.dedent("""
        import sys
        from quorvel.mod.stock.data.quick_feed import QuickFeed
        def refuse(cls, *args, **kwargs):
            raise OSError("no trading dates")
        QuickFeed.__new__ = staticmethod(refuse)
        try:
            from quorvel.mod.stock import study_api
        except OSError as error:
            print("refused:", error)
        print("quorvel.mod.stock.study_api" in sys.modules)
    """))
    assert result.stdout.splitlines() == ["refused: no trading dates", "False"]
