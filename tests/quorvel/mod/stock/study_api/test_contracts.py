"""Futures contracts, variety facts and dominant contracts over the research store, with the reference date
taken from the run or the clock when left out."""
import pandas as pd
import pytest

from tvquant.utils.exception import TVInvalidArgument

M_CONTRACTS = ["M2003", "M2005", "M2009"]


@pytest.fixture
def asked(study_api, monkeypatch):
    """The data proxy's answers to the contract question, recorded as (underlying, day)."""
    calls = []
    proxy = study_api.data_proxy
    real = proxy.get_future_contracts

    def recorded(underlying, day):
        calls.append((underlying, day))
        return real(underlying, day)

    monkeypatch.setattr(proxy, "get_future_contracts", recorded)
    return calls


@pytest.mark.parametrize("date, day", [
    (None, "2020-01-17"),                   # the trading day before now (2020-01-20 10:00)
    ("20200110", "2020-01-10"),
    ("2020-01-10 14:30", "2020-01-10"),     # a time of day: that day's midnight
    (pd.Timestamp("2020-01-04 09:00"), "2020-01-04"),
])
def test_contracts_of_a_variety(study_api, asked, date, day):
    assert study_api.get_future_code("M", date) == M_CONTRACTS
    assert asked == [("M", pd.Timestamp(day))]


def test_a_left_out_date_during_a_run_is_the_day_before_the_run_date(study_api, asked, make_env):
    make_env(current_dt="2020-01-10 09:31")
    study_api.get_future_code("IF")
    assert asked == [("IF", pd.Timestamp("2020-01-09"))]


def test_contracts_follow_listing(study_api):
    assert study_api.get_future_code("IF", "20191220") == ["IF2001", "IF2003"]
    assert study_api.get_future_code("IF", "20200120") == ["IF2002", "IF2003"]
    assert study_api.get_future_code("ZZ", "20200120") == []


def test_variety_facts(study_api, monkeypatch):
    facts = study_api.get_futures_info("m", "20200110")
    assert facts["symbol"] == "M" and facts["exchange"] == "大连商品交易所"
    with pytest.raises(TVInvalidArgument, match="^找不到 ‘zz’ 品种的信息$"):
        study_api.get_futures_info("zz", "20200110")
    # the message is filled first, then translated
    monkeypatch.setattr(study_api, "_", lambda text: "<" + text + ">")
    with pytest.raises(TVInvalidArgument, match="^<找不到 ‘Zz’ 品种的信息>$"):
        study_api.get_futures_info("Zz")


def test_a_negative_seq_is_refused_before_anything_is_read(study_api, monkeypatch):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("read " + name)

    monkeypatch.setattr(study_api, "data_proxy", Untouchable())
    with pytest.raises(TVInvalidArgument, match="^seq -1 不合法$"):
        study_api.get_futures_dominate("M", "20200110", -1)


@pytest.mark.parametrize("symbol, date, ranked", [
    # M2005 is flagged from 2 January 2020 on; M2009 trades most from December 2019 on
    ("M", "20200110", ["M2005", "M2009", "M2003"]),
    ("M", "20200120", ["M2005", "M2009", "M2003"]),          # today: ranked too
    ("M", None, ["M2005", "M2009", "M2003"]),
    # M2003 is flagged in December: a holiday is read as the trading day before it
    ("M", "20200101", ["M2003", "M2009", "M2005"]),
    # nothing flagged in November: by volume of the five trading days before the date, when M2003 led
    ("M", "20191120", ["M2003", "M2005", "M2009"]),
    # IF2002's first day: it has no bar in the window before and ranks last
    ("IF", "20191223", ["IF2001", "IF2003", "IF2002"]),
])
def test_ranking(study_api, symbol, date, ranked):
    assert [study_api.get_futures_dominate(symbol, date, seq) for seq in range(len(ranked) + 1)] == ranked + [None]


def test_the_ranking_window_ends_before_the_date(study_api, record_calls):
    prices = record_calls(study_api, "get_price_future")
    days = record_calls(study_api, "get_trade_days")
    study_api.get_futures_dominate("M", "20191120")
    assert days == [((), {"end_date": pd.Timestamp("2019-11-19"), "count": 5})]
    assert prices[0] == ((M_CONTRACTS, pd.Timestamp("2019-11-20"), pd.Timestamp("2019-11-20"), "1d",
                          ["trade_date", "main_contract"]), {})
    assert prices[1] == ((M_CONTRACTS, pd.Timestamp("2019-11-13"), pd.Timestamp("2019-11-19"), "1d",
                          ["trade_date", "volume"]), {})


def test_a_window_without_trading_days_ranks_every_candidate_at_zero(study_api, record_calls):
    prices = record_calls(study_api, "get_price_future")
    # the calendar starts on 1 November 2019: no trading day before it
    assert [study_api.get_futures_dominate("IF", "20191101", seq) for seq in range(3)] == ["IF2001", "IF2003", None]
    assert [call[0][4] for call in prices] == [["trade_date", "main_contract"]] * 3  # the flag reads only


def test_a_date_after_today_is_not_ranked(study_api, record_calls):
    prices = record_calls(study_api, "get_price_future")
    assert study_api.get_futures_dominate("M", "20200301", 1) == "M2005"
    assert study_api.get_futures_dominate("M", "20200301", 3) is None
    assert study_api.get_futures_dominate("ZZ", "20200301") is None
    assert prices == []


def test_a_variety_without_candidates(study_api):
    assert [study_api.get_futures_dominate("ZZ", "20200110", seq) for seq in range(2)] == [None, None]


def test_the_proxy_list_is_not_changed(study_api, monkeypatch):
    kept = ["M2003", "M2005", "M2009"]
    monkeypatch.setattr(study_api.data_proxy, "get_future_contracts", lambda underlying, day: kept)
    assert study_api.get_futures_dominate("M", "20200110") == "M2005"
    assert kept == ["M2003", "M2005", "M2009"]
