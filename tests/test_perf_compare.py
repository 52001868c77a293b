"""The speed comparison's plain-Python models keep doing what the project does, and the comparison says so when
they do not.

`bench/perf_compare.py` times the project against `bench/stock_account_model.py` and `bench/futures_lots_model.py`
on the same drivers; a model that drifts from the project would make its ratios meaningless, so these small runs
check the models end in the project's state, and that a model made to differ is caught.
"""
import math
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))

import bench_account  # noqa: E402
import futures_holding_lots  # noqa: E402
import futures_lots_model  # noqa: E402
import perf_compare  # noqa: E402
import stock_account_model  # noqa: E402
from tvquant.const import ORDER_STATUS  # noqa: E402

HOLDINGS, DELISTED, DAYS = 40, 2, 4
TINY_RUN = ["--holdings", "12", "--fills", "8", "--days", "2", "--reps", "1", "--futures-days", "2", "--bars", "12",
            "--futures-reps", "1"]


@pytest.fixture(scope="module")
def account_plan():
    return bench_account.make_plan(HOLDINGS, DAYS, 30, delisted=DELISTED)


# ---- the models end as the project does --------------------------------------------------------

@pytest.mark.parametrize("cycle", [True, False], ids=["fill cycle", "freeze and apply"])
def test_stock_model_ends_every_run_in_the_project_state(account_plan, cycle):
    _, project = bench_account.run(bench_account.project_classes(), account_plan, cycle)
    _, python = bench_account.run(stock_account_model.CLASSES, account_plan, cycle)

    assert perf_compare.differences(project, python) == []
    # The run went through what the comparison times: sales, delistings and cancellations included.
    delisted = [instrument.order_book_id for instrument in account_plan.instruments[-DELISTED:]]
    assert not set(delisted) & set(project["holdings"])
    assert any(not buy for _, fills in account_plan.days[1:] for _, buy, _ in fills)
    assert len(project["settlement rows"]) == DAYS + 1
    assert project["frozen cash"] == 0
    if not cycle:
        statuses = {order[0] for order in project["orders"]}
        assert statuses == {ORDER_STATUS.FILLED, ORDER_STATUS.CANCELLED}


@pytest.mark.parametrize("kind", ["futures", "com_futures"], ids=["today's lots first", "old lot first"])
def test_futures_model_reads_every_value_the_project_reads(kind):
    project = futures_holding_lots.run(futures_holding_lots.FuturesHolding, 3, 40, kind)
    python = futures_holding_lots.run(futures_lots_model.FuturesHolding, 3, 40, kind)

    fills, _, reads, final = project
    assert perf_compare.differences((fills, reads, final), (python[0], python[2], python[3])) == []
    assert fills > 2 * 3 * 40  # closing fills beside the two opening ones a bar
    assert final["_buy_old_holding_list"] and final["_sell_old_holding_list"]


# ---- disagreement is found -----------------------------------------------------------------------

@pytest.mark.parametrize("project, python, found", [
    ({"cash": 1.5, "rows": [("20240102", 2.0)]}, {"cash": 1.5, "rows": [("20240102", 2.0)]}, []),
    ({"price": math.nan}, {"price": float("nan")}, []),
    ({"cash": 1.5}, {"cash": 1.5000000000000002}, ["end state / cash: project 1.5, python 1.5000000000000002"]),
    ({"holdings": {"a": (1, 2.0)}}, {"holdings": {"a": (1, 2.5)}},
     ["end state / holdings / a [1]: project 2.0, python 2.5"]),
    ({"holdings": {"a": (1,), "b": (2,)}}, {"holdings": {"a": (1,)}}, ["end state / holdings: 'b' on one side only"]),
    ({"reads": [1.0, 2.0]}, {"reads": [1.0]}, ["end state / reads: project [1.0, 2.0], python [1.0]"]),
    ({"price": math.nan}, {"price": 0.0}, ["end state / price: project nan, python 0.0"]),
], ids=["equal", "nan equals nan", "last bit", "holding field", "holding missing", "reads cut short",
        "nan against a number"])
def test_differences_name_every_value_that_differs(project, python, found):
    assert perf_compare.differences(project, python) == found


class _CheaperCommission(stock_account_model.StockCommission):
    def __init__(self, multiplier, min_commission=5):
        super().__init__(multiplier, min_commission)
        self.rate = 0.0002


class _NoLockedShares(stock_account_model.EquityHolding):
    stock_t1 = False


class _ShortMarginAsLong(futures_lots_model.FuturesHolding):
    short_margin_rate = property(lambda self: self._margin_rate("long") * 1.5)


@pytest.mark.parametrize("module, name, replacement, where", [
    (stock_account_model.CLASSES, "commission", _CheaperCommission, "fill cycle run"),
    (stock_account_model.CLASSES, "holding", _NoLockedShares, "fill cycle run"),
    (futures_lots_model, "FuturesHolding", _ShortMarginAsLong, "futures"),
], ids=["commission rate", "T+1 lock", "short margin rate"])
def test_comparison_fails_when_a_model_drifts(monkeypatch, capsys, module, name, replacement, where):
    if isinstance(module, dict):
        monkeypatch.setitem(module, name, replacement)
    else:
        monkeypatch.setattr(module, name, replacement)

    assert perf_compare.main(TINY_RUN) == 1
    out = capsys.readouterr().out
    assert "THE PROJECT AND THE PYTHON MODEL DISAGREE" in out
    assert where in out


def test_comparison_prints_one_ratio_per_operation_when_the_sides_agree(capsys):
    assert perf_compare.main(TINY_RUN) == 0
    out = capsys.readouterr().out
    ratios = dict(item.split("=") for item in out.splitlines()[-2].split()[1:])
    assert list(ratios) == ["fill_cycle", "freeze", "apply", "freeze_cancel", "price_refresh", "settlement",
                            "market_value", "total_value", "futures_fill"]
    assert all(float(ratio) > 0 for ratio in ratios.values())
    assert out.splitlines()[-1] == "the project and the Python model end every rep in the same state"
