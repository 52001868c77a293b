"""quorvel.mod.stock.data.equity_bar_store.StockTickColumnStore: ticks over a range or the last n up to a time, as a
frame with "trade_date" first as date-times, read from a real tick table on disk. The store root is fixed per process,
so each test runs in a fresh interpreter whose HOME is the test's folder."""
import json
import textwrap

import pandas as pd
import pytest

PRELUDE = """
import json
import numpy as np
import pandas as pd
from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
from quorvel.mod.talvo.data.extra_bcolz_store import ExtraBcolzStore
from quorvel.mod.stock.data.equity_bar_store import StockTickColumnStore

TIMES = [pd.Timestamp("2024-03-06 09:30") + pd.Timedelta(seconds=3 * i) for i in range(10)]
WIDTH = len(TvBcolz("tick").fields)
TvBcolz("tick").create("000001.XSHE", np.array([[float(t.value)] + [100.0 * i + c for c in range(1, WIDTH)]
                                                for i, t in enumerate(TIMES)]))
INSTRUMENTS = {}
store = StockTickColumnStore("tick", INSTRUMENTS)
READS = []
for name in ("history_bars", "date_range_bars"):
    def recorded(self, *args, _name=name, _read=getattr(ExtraBcolzStore, name)):
        READS.append([_name] + [list(a) if isinstance(a, list) else a for a in args])
        return _read(self, *args)
    setattr(ExtraBcolzStore, name, recorded)


def emit(**values):
    print(json.dumps(values, default=str))


def describe(frame):
    return {"columns": list(frame.columns), "times": [str(t) for t in frame["trade_date"]],
            "dtype": str(frame["trade_date"].dtype), "index": list(frame.index)}
"""


def run(run_python, body):
    out = run_python(PRELUDE + textwrap.dedent(body)).stdout.splitlines()
    return [json.loads(line) for line in out]


def clock(*seconds):
    return [str(pd.Timestamp("2024-03-06 09:30") + pd.Timedelta(seconds=s)) for s in seconds]


# ---- the field list ----------------------------------------------------------------------------------------------

def test_without_fields_the_frame_has_every_field_of_the_table(run_python):
    out = run(run_python, """
    frame = store.get_ticks("000001.XSHE", "2024-03-06 09:30", "2024-03-06 09:30:03")
    emit(columns=list(frame.columns), fields=TvBcolz("tick").fields, b6=frame["b6_p"].tolist(),
         own=store.fields == TvBcolz("tick").fields)
    """)[0]
    assert out["columns"] == out["fields"] and len(out["columns"]) == 53 and out["own"] is True
    assert out["b6"] == [29.0, 129.0]  # b6_p is column 29 of the stored rows


def test_a_store_whose_fields_lack_the_time_gets_it_in_front(run_python):
    out = run(run_python, """
    store.fields = ["current", "volume"]
    frame = store.get_ticks("000001.XSHE", "2024-03-06 09:30", "2024-03-06 09:30:03")
    emit(columns=list(frame.columns), fields=store.fields)
    """)[0]
    assert out == {"columns": ["trade_date", "current", "volume"], "fields": ["current", "volume"]}


@pytest.mark.parametrize("fields, columns", [
    ('["current", "volume"]', ["trade_date", "current", "volume"]),
    ('["volume", "trade_date"]', ["volume", "trade_date"]),
    ('("trade_date", "a1_p")', ["trade_date", "a1_p"]),
    ("[]", None),  # empty: every field
])
def test_the_time_column_is_put_first_unless_the_caller_placed_it(run_python, fields, columns):
    out = run(run_python, f"""
    asked = {fields}
    frame = store.get_ticks("000001.XSHE", "2024-03-06 09:30", "2024-03-06 09:30:03", asked)
    emit(columns=list(frame.columns), asked=list(asked), current=frame.get("current", pd.Series()).tolist(),
         times=describe(frame)["times"])
    """)[0]
    assert out["columns"] == (columns or out["columns"]) and len(out["columns"]) == (len(columns) if columns else 53)
    assert out["asked"] == list(eval(fields))
    assert out["times"] == clock(0, 3)
    if "current" in out["columns"]:
        assert out["current"] == [5.0, 105.0]


def test_a_tuple_without_the_time_column_cannot_be_joined(run_python):
    out = run(run_python, """
    try:
        store.get_ticks("000001.XSHE", "2024-03-06 09:30", "2024-03-06 09:31", ("current",))
    except TypeError as error:
        emit(error=str(error), reads=READS)
    """)
    assert out == [{"error": 'can only concatenate list (not "tuple") to list', "reads": []}]


# ---- the two reads -------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("start, end, seconds", [
    ("'2024-03-06 09:30:03'", "'2024-03-06 09:30:09'", [3, 6, 9]),          # both ends included
    ("pd.Timestamp('2024-03-06 09:30:04')", "'2024-03-06 09:30:08.5'", [6]),
    ("TIMES[8].value", "'2024-03-06 23:59'", [24, 27]),                      # integer nanoseconds
    ("'2024-03-06 10:00'", "'2024-03-06 11:00'", []),
])
def test_a_range_read_gives_the_ticks_between_the_two_times(run_python, start, end, seconds):
    out = run(run_python, f"""
    frame = store.get_ticks("000001.XSHE", {start}, {end}, ["current"])
    emit(reads=READS, ends=[pd.Timestamp({start}).value, pd.Timestamp({end}).value], **describe(frame))
    """)[0]
    assert out["times"] == clock(*seconds) and out["dtype"] == "datetime64[ns]"
    assert out["reads"] == [["date_range_bars", "000001.XSHE", ["trade_date", "current"]] + out["ends"]]
    assert out["columns"] == ["trade_date", "current"] and out["index"] == list(range(len(seconds)))


def test_a_range_read_without_start_begins_at_the_smallest_time(run_python):
    out = run(run_python, """
    frame = store.get_ticks("000001.XSHE", None, "2024-03-06 09:30:04", ["volume"])
    emit(reads=READS, **describe(frame))
    """)[0]
    assert out["reads"][0][3] == -2 ** 63 and out["times"] == clock(0, 3)


@pytest.mark.parametrize("count, end, seconds", [
    (5, "'2024-03-06 23:00'", [15, 18, 21, 24, 27]),
    (2, "'2024-03-06 09:30:07'", [3, 6]),
    (20, "'2024-03-06 09:30:03'", [0, 3]),
    (3, "'2024-03-06 09:29'", []),
])
def test_a_count_read_gives_the_last_ticks_up_to_the_end_and_ignores_the_start(run_python, count, end, seconds):
    out = run(run_python, f"""
    frame = store.get_ticks("000001.XSHE", None, {end}, ["current"], bar_count={count})
    emit(reads=READS, end=pd.Timestamp({end}).value, **describe(frame))
    """)[0]
    assert out["reads"] == [["history_bars", "000001.XSHE", ["trade_date", "current"], count, out["end"]]]
    assert out["times"] == clock(*seconds) and out["dtype"] == "datetime64[ns]"


def test_arguments_by_keyword_and_the_stored_time_values_kept_to_the_nanosecond(run_python):
    out = run(run_python, """
    frame = store.get_ticks(order_book_id="000001.XSHE", start_date=None, end_date=TIMES[-1], fields=["open"],
                            bar_count=1)
    emit(time=int(frame["trade_date"].iloc[0].value), stored=TIMES[-1].value, open=frame["open"].tolist(),
         held=store.instrument_dict is INSTRUMENTS, base=issubclass(StockTickColumnStore, ExtraBcolzStore))
    """)[0]
    assert out == {"time": out["stored"], "stored": out["stored"], "open": [902.0], "held": True, "base": True}


# ---- failures ---------------------------------------------------------------------------------------------------------

def test_errors_of_the_times_and_of_the_reads_propagate(run_python):
    out = run(run_python, """
    for call in (lambda: store.get_ticks("000001.XSHE", "2024-03-06", "not a time"),
                 lambda: store.get_ticks("000001.XSHE", "not a time", "2024-03-06"),
                 lambda: store.get_ticks("000001.XSHE", None, "2024-03-06", ["nope"], 5)):
        try:
            call()
        except ValueError as error:
            emit(error=str(error))
    try:
        store.get_ticks("NONE.XSHE", "2024-03-06", "2024-03-07")
    except FileNotFoundError as error:
        emit(missing="NONE.XSHE" in str(error))
    """)
    assert len(out) == 4 and out[3] == {"missing": True}
    assert "not a time" in out[0]["error"] and "not a time" in out[1]["error"]
    assert out[2]["error"] == "nope is not a field of the tick tables"
