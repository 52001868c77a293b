"""Stand-in quorvel.mod.talvo.data.extra_bcolz_store: records of one kind read from real TvBcolz tables. The store root
is fixed per process, so each test runs in a fresh interpreter whose HOME is the test's folder."""
import json
import textwrap

import pytest

pytest.importorskip("quorvel.mod.talvo.utils.tvbcolz")

PRELUDE = """
import json
import numpy as np
import pandas as pd
from quorvel.mod.talvo.utils.tvbcolz import TvBcolz
from quorvel.mod.talvo.data.extra_bcolz_store import ExtraBcolzStore

DAYS = [pd.Timestamp(d).value for d in ("2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05")]
TvBcolz("mtss").create("000001.XSHE", np.array([[float(d)] + [10.0 * i + c for c in range(1, 10)]
                                                for i, d in enumerate(DAYS)]))
weights = np.array([(float(d), "A:%d" % i) for i, d in enumerate(DAYS)], dtype=TvBcolz("index_weight").dtype)
TvBcolz("index_weight").create("000300.XSHG", weights)
mtss = ExtraBcolzStore("mtss")
index_weight = ExtraBcolzStore("index_weight")


def plain(answer):
    return {name: [v.item() if hasattr(v, "item") else v for v in values] for name, values in answer.items()}


def emit(**values):
    print(json.dumps(values))
"""


def run(run_python, body):
    return [json.loads(line) for line in run_python(PRELUDE + textwrap.dedent(body)).stdout.splitlines()]


def days(*indexes):
    import pandas as pd
    all_days = [pd.Timestamp(d).value for d in ("2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05")]
    return [all_days[i] for i in indexes]


@pytest.mark.parametrize("read, expected_rows", [
    ("mtss.get_bars('000001.XSHE', ['date', 'cost'])", [0, 1, 2, 3]),
    ("mtss.history_bars('000001.XSHE', ['date', 'cost'], 2, DAYS[2])", [1, 2]),
    ("mtss.history_bars('000001.XSHE', ['date', 'cost'], 2, DAYS[2] - 1)", [0, 1]),
    ("mtss.history_bars('000001.XSHE', ['date', 'cost'], 9, DAYS[3] + 5)", [0, 1, 2, 3]),
    ("mtss.history_bars('000001.XSHE', ['date', 'cost'], 0, DAYS[3])", []),
    ("mtss.date_range_bars('000001.XSHE', ['date', 'cost'], DAYS[1], DAYS[2])", [1, 2]),
    ("mtss.date_range_bars('000001.XSHE', ['date', 'cost'], DAYS[1] + 1, DAYS[3] - 1)", [2]),
    ("mtss.date_range_bars('000001.XSHE', ['date', 'cost'], DAYS[3], DAYS[0])", []),
])
def test_reads_of_an_array_table_answer_columns_by_name(run_python, read, expected_rows):
    out = run(run_python, f"""
    answer = {read}
    emit(answer=plain(answer), date_type=str(answer["date"].dtype))
    """)[0]
    assert out["answer"] == {"date": days(*expected_rows), "cost": [10.0 * i + 9 for i in expected_rows]}
    assert out["date_type"] == "int64"


def test_get_bar_answers_the_record_in_force_and_nothing_before_the_first(run_python):
    out = run(run_python, """
    emit(bar=plain({k: [v] for k, v in mtss.get_bar("000001.XSHE", DAYS[2] + 7).items()}),
         before=mtss.get_bar("000001.XSHE", DAYS[0] - 1), fields=mtss.fields, kind=TvBcolz("mtss").fields,
         copy=mtss.fields is not TvBcolz("mtss").fields, all=list(mtss.get_bars("000001.XSHE")))
    """)[0]
    assert out["bar"]["date"] == days(2) and out["bar"]["fin_value"] == [21.0] and len(out["bar"]) == 10
    assert out["before"] == {} and out["fields"] == out["kind"] == out["all"] and out["copy"] is True


def test_a_table_of_named_columns_matches_fields_by_position(run_python):
    out = run(run_python, """
    emit(answer=plain(index_weight.date_range_bars("000300.XSHG", ["symbol_weight", "date"], DAYS[2], DAYS[3])))
    try:
        mtss.get_bars("000001.XSHE", ["nope"])
    except ValueError as error:
        emit(error=str(error))
    """)
    assert out == [{"answer": {"symbol_weight": ["A:2", "A:3"], "date": days(2, 3)}},
                   {"error": "nope is not a field of the mtss tables"}]
