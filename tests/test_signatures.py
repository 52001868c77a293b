"""Every public callable of every deliverable shows a signature the host's `inspect` (and so `help()`) reads, and the
names it shows are ones the callable accepts.

The walk runs in one fresh interpreter over all deliverables (the calls it makes with probe values stay out of this
process); the study interface and the modules that import it, which need a data source to import, are walked in
their own folders' tests."""
import inspect
import json
import os
import pathlib
import subprocess
import sys

import pytest

from support.deliverables import DELIVERABLES as ALL_DELIVERABLES, NEED_THE_DATA_SOURCE
from support.signature_walk import BINDING_FAILURE, check, probe_call, shows_nothing

ROOT = pathlib.Path(__file__).resolve().parents[1]
STAGE = ROOT / "build" / "stage"
DELIVERABLES = [name for name in ALL_DELIVERABLES if name not in NEED_THE_DATA_SOURCE]


@pytest.fixture(scope="module")
def walked(tmp_path_factory):
    home = tmp_path_factory.mktemp("walk")
    env = dict(os.environ, HOME=str(home),
               PYTHONPATH=os.pathsep.join([str(STAGE), str(ROOT / "platform"), str(ROOT / "tests")]))
    result = subprocess.run([sys.executable, "-m", "support.signature_walk", *DELIVERABLES], capture_output=True,
                            text=True, env=env, cwd=home, timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("module", DELIVERABLES)
def test_every_public_callable_shows_what_it_accepts(walked, module):
    count, faults = walked[module]
    assert faults == []
    assert count > 0


# ---- the shapes the helpers give ------------------------------------------------------------------------------


@pytest.mark.parametrize("path, name, shown", [
    # a module function binding as a `def` (a fast function)
    ("quorvel.mod.talvo.data._cal_search", "bisect_right", "(a, x, lo=0, hi=None)"),
    ("quorvel.mod.talvo.modules.zqcelery_utils.cal_helpers", "getDateCount", "(startTime, count, market='A')"),
    # a module function made by pybind11: a text signature, its text unchanged
    ("quorvel.mod.talvo.utils.tvbcolz", "attach", "(rootdir, mode='r', **kwargs)"),
    # a class: its `__init__` without `self`
    ("quorvel.utils.exception", "TVException", "(error)"),
    ("quorvel.mod.talvo.research.normal_query.table_builder", "StrModelAttr", "(name, key)"),
])
def test_shown_parameters_and_defaults(path, name, shown):
    module = __import__(path, fromlist=[name])
    assert str(inspect.signature(getattr(module, name))) == shown


# Bodies that bind their own arguments, shown with what they bind, under a plain qualified name.
@pytest.mark.parametrize("path, name, shown, qualname", [
    ("quorvel.mod.liveflow.liveflow", "liveflow_trade",
     "(stock_market='STOCK', frequency='DAILY', dry_run=False, recover_dt=False, **kwargs)", "liveflow_trade"),
    ("quorvel.mod.stock.utils.custom_bar", "DateTime", "(*args, bar_name=None, **kwargs)", "DateTime"),
])
def test_a_body_binding_its_own_arguments_shows_them(path, name, shown, qualname):
    import pydoc
    value = getattr(__import__(path, fromlist=[name]), name)
    assert str(inspect.signature(value)) == shown
    assert value.__qualname__ == qualname and value.__module__ == path
    assert f"{name}{shown}" in pydoc.render_doc(value, renderer=pydoc.plaintext).replace("\n", "")


def test_liveflow_trade_binds_what_it_shows():
    from quorvel.mod.liveflow import liveflow
    # At most the four shown by position; the binder's refusals name the function as shown.
    with pytest.raises(TypeError, match=r"liveflow_trade\(\) takes from 0 to 4 positional arguments but 5"):
        liveflow.liveflow_trade("STOCK", "DAILY", True, False, "extra")
    with pytest.raises(KeyError, match="NOWHERE"):
        liveflow.liveflow_trade(stock_market="NOWHERE")


def test_methods_show_self_and_drop_it_once_bound():
    from quorvel.mod.stock.position_model.futures_holding import FuturesHolding
    method = FuturesHolding.__dict__["cal_close_today_amount"]
    assert list(inspect.signature(method).parameters) == ["self", "trade_amount", "trade_side"]
    holding = FuturesHolding.__new__(FuturesHolding)
    assert list(inspect.signature(holding.cal_close_today_amount).parameters) == ["trade_amount", "trade_side"]


def test_a_property_getter_shows_self():
    from quorvel.mod.stock.trade import Trade
    assert str(inspect.signature(Trade.__dict__["last_price"].fget)) == "(self)"


def test_variable_arguments_show_as_such():
    from quorvel.mod.stock.data.quick_feed import QuickFeed
    from quorvel.mod.talvo.utils.recorder import Log
    kinds = [p.kind for p in inspect.signature(QuickFeed.__init__).parameters.values()]
    assert kinds[-2:] == [inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD]
    assert str(inspect.signature(Log.__dict__["info"])) == "(self, message, *args, **kwargs)"


def test_texts_stay_what_the_module_gives():
    from quorvel.mod.talvo.utils import tvbcolz
    from quorvel.mod.stock.position_model.futures_holding import FuturesHolding
    assert tvbcolz.attach.__text_signature__ == "(rootdir, mode='r', **kwargs)"
    assert tvbcolz.attach.__doc__ is None or not tvbcolz.attach.__doc__.startswith("attach(")
    assert FuturesHolding.update_settle_price.__doc__ == "更新结算价"


def test_a_default_without_literal_text_still_shows():
    from quorvel.mod.stock.data import live_quotes
    init = live_quotes.BaseDataRequest.__dict__["__init__"]
    extra = inspect.signature(init).parameters["extra_params"]
    assert extra.default == {}


def test_help_lists_the_parameters():
    import pydoc
    from quorvel.mod.talvo.data import _cal_search
    from quorvel.mod.stock.order import Order
    assert "bisect_right(a, x, lo=0, hi=None)" in pydoc.render_doc(_cal_search.bisect_right, renderer=pydoc.plaintext)
    assert "fill(self, trade)" in pydoc.render_doc(Order, renderer=pydoc.plaintext)


def test_the_signature_is_made_once_and_can_be_replaced():
    from quorvel.mod.talvo.data import _cal_search
    first = inspect.signature(_cal_search.bisect_left)
    assert _cal_search.bisect_left.__signature__ is _cal_search.bisect_left.__signature__
    try:
        _cal_search.bisect_left.__signature__ = inspect.Signature()
        assert str(inspect.signature(_cal_search.bisect_left)) == "()"
    finally:
        _cal_search.bisect_left.__signature__ = first


# ---- the walk's own check can fail ------------------------------------------------------------------------------


def test_the_probe_call_catches_a_name_the_callable_does_not_take():
    from quorvel.mod.talvo.data import _cal_search
    wrong = inspect.Signature([inspect.Parameter("a", inspect.Parameter.POSITIONAL_OR_KEYWORD),
                               inspect.Parameter("needle", inspect.Parameter.POSITIONAL_OR_KEYWORD)])
    assert probe_call(_cal_search.bisect_right, wrong) is not None
    assert probe_call(_cal_search.bisect_right, inspect.signature(_cal_search.bisect_right)) is None


def test_the_walk_reports_a_callable_showing_only_args_and_kwargs():
    def passes_on(*args, **kwargs):
        pass

    def binds(self, amount, *args, **kwargs):
        pass

    assert "shows no parameter of its own" in shows_nothing("passes_on", passes_on)
    assert "shows no parameter of its own" in shows_nothing("method", lambda self, *args: None)
    assert shows_nothing("binds", binds) is None
    assert shows_nothing("quorvel.mod.talvo.api.strategy_api.noop", passes_on) is None  # takes any arguments


def test_the_walk_reports_a_callable_without_a_signature():
    import operator
    assert "no signature" in check("itemgetter", operator.itemgetter(1))
    assert check("object", object.__init__, call=False) is None
