"""Faults the store on disk cannot show, met with a small double as the module's data proxy: a data source whose
frames lie over its own cached arrays, and a data source that fails."""
import types

import numpy as np
import pandas as pd
import pytest

DALIAN = "大连商品交易所"


class CachingSource:
    """Serves every window as a new frame over the same cached arrays, as a source that keeps its columns in
    memory would."""

    def __init__(self):
        self.index = pd.DatetimeIndex(["2019-12-30", "2019-12-31", "2020-01-02", "2020-01-03"])
        self.volume = np.array([100.0, 101.0, 102.0, 103.0])
        self.trade_date = self.index.asi8.copy()

    def history_window(self, symbol, end_dt, bar_count, frequency, fields, skip_paused, fq, start_dt=None,
                       fq_date=None, df=True):
        frame = pd.DataFrame({"trade_date": self.trade_date, "volume": self.volume}, index=self.index, copy=False)
        assert np.shares_memory(frame["volume"].to_numpy(), self.volume)  # the double really hands out its cache
        return frame


class FailingSource:
    def history_window(self, *args, **kwargs):
        raise OSError("table unreadable")


def proxy_over(source, exchange=DALIAN):
    instrument = types.SimpleNamespace(order_book_id="M2005", exchange=exchange)
    return types.SimpleNamespace(_data_source=source, instruments=lambda code: instrument)


def test_the_volume_correction_leaves_the_source_arrays_alone(study_api, monkeypatch):
    source = CachingSource()
    monkeypatch.setattr(study_api, "data_proxy", proxy_over(source))
    first = study_api.get_price_future("M2005", "20191230", "20200103", "1d", ["volume"], fq="pre")
    second = study_api.get_price_future("M2005", "20191230", "20200103", "1d", ["volume"], fq="pre")
    assert first["volume"].tolist() == [50.0, 50.5, 102.0, 103.0]
    assert second["volume"].tolist() == first["volume"].tolist()
    assert source.volume.tolist() == [100.0, 101.0, 102.0, 103.0]


def test_errors_of_the_source_reach_the_caller_unchanged(study_api, monkeypatch):
    monkeypatch.setattr(study_api, "data_proxy", proxy_over(FailingSource()))
    with pytest.raises(OSError, match="table unreadable"):
        study_api.get_price_future("M2005", "20191230", "20200103", "1d")
    with pytest.raises(OSError, match="table unreadable"):
        study_api.get_price_stock("000001.SZ", "20191230", "20200103", fields=["close"])


class Unreadable:
    """No array of numbers: converting it fails with its own error."""

    def __array__(self, dtype=None, copy=None):
        raise ValueError("no numbers in here")


class UnreadableIndex:
    def __lt__(self, other):
        return Unreadable()


class UnreadableValues(pd.DataFrame):
    def to_numpy(self, *args, **kwargs):
        return Unreadable()


class OddSource(CachingSource):
    """Answers frames whose index comparison or values cannot be read as arrays."""

    def __init__(self, odd):
        super().__init__()
        self.odd = odd

    def history_window(self, *args, **kwargs):
        frame = super().history_window(*args, **kwargs)
        if self.odd == "index":
            return types.SimpleNamespace(index=UnreadableIndex())
        # float columns only: the correction reads the values as one array
        return UnreadableValues(frame.astype("float64")) if self.odd == "values" else frame


class Incomparable:
    """A field that cannot be compared with the calendar date's name (any other name is simply unequal)."""

    def __eq__(self, other):
        if other == "calendar_date":
            raise LookupError("cannot compare a field")
        return NotImplemented

    __hash__ = object.__hash__


@pytest.mark.parametrize("odd, fields, error, text", [
    ("index", ["volume"], ValueError, "no numbers in here"),
    ("values", ["volume"], ValueError, "no numbers in here"),
    (None, ["volume", Incomparable()], LookupError, "cannot compare a field"),
])
def test_an_error_of_an_odd_frame_or_field_reaches_the_caller_as_raised(study_api, monkeypatch, odd, fields, error,
                                                                        text):
    monkeypatch.setattr(study_api, "data_proxy", proxy_over(OddSource(odd)))
    with pytest.raises(error, match=f"^{text}$"):
        study_api.get_price_future("M2005", "20191230", "20200103", "1d", fields, fq="pre")
