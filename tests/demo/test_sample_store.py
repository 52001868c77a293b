"""demo/sample_store.py: the sample store drawn from its seed is the same on every run, table by table, as written
through the table manager and read back from disk."""
import os

import bcolz
import numpy as np
import pandas as pd
import pytest

import sample_store  # the demo folder is on the path through support.feed_store


def write_into(folder, monkeypatch):
    from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
    monkeypatch.setattr(TvBcolz, "CACHE_PATH", str(folder))
    monkeypatch.setattr(TvBcolz, "_instance", {})
    return sample_store.write_store()


def stored(folder):
    """Every table under `folder`: relative path to its rows (arrays, or columns of a table of named columns)."""
    tables = {}
    for kind in sorted(os.listdir(folder)):
        for code in sorted(os.listdir(os.path.join(folder, kind))):
            if code.endswith(".lock"):
                continue
            table = bcolz.open(os.path.join(folder, kind, code), mode="r")
            if hasattr(table, "names"):
                tables[(kind, code)] = {name: table[name][:] for name in table.names}
            else:
                tables[(kind, code)] = table[:]
    return tables


def test_two_runs_write_equal_tables(tmp_path, monkeypatch):
    written = [write_into(tmp_path / name, monkeypatch) for name in ("one", "two")]
    one, two = stored(tmp_path / "one"), stored(tmp_path / "two")
    assert list(one) == list(two)
    assert {kind for kind, _ in one} == {"daily", "daily_fund", "daily_futures", "minute", "dividends", "splits",
                                         "stock_dividends"}
    for key in one:
        if isinstance(one[key], dict):
            assert one[key].keys() == two[key].keys()
            for name in one[key]:
                np.testing.assert_array_equal(one[key][name], two[key][name])
        else:
            np.testing.assert_array_equal(one[key], two[key])
    # What was written is what the generator drew.
    for table in written[0]:
        np.testing.assert_array_equal(one[(table.kind, table.code)], table.rows)
    assert sample_store.calendar() == sample_store.calendar()
    assert sample_store.instrument_records() == sample_store.instrument_records()


def test_the_sample_meets_its_events():
    tables = {(t.kind, t.code): t.rows for t in sample_store.generate()}
    fields = sample_store.DAILY_FIELDS
    days = sample_store.trading_days()
    assert len(days) == len(sample_store.calendar()) and not days.isin(pd.DatetimeIndex(sample_store.HOLIDAYS)).any()
    paused = tables[("daily", "601318.SH")][:, fields.index("is_paused")]
    assert paused.sum() == 3
    st = tables[("daily", "000001.SZ")][:, fields.index("is_st")]
    assert 0 < st.sum() < len(st)
    split = tables[("daily", "600519.SH")]
    ex = days.get_loc(pd.Timestamp("2024-03-20"))
    close, prev_close, factor = (fields.index(n) for n in ("close", "prev_close", "factor"))
    assert split[ex, prev_close] == pytest.approx(split[ex - 1, close] * 0.5, abs=0.01)
    assert split[ex, factor] == 2 * split[ex - 1, factor]
    assert len(tables[("minute", "600000.SH")]) == 5 * 240
