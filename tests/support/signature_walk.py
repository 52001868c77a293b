"""Walks a module's public callables and checks the signature each one shows to `inspect`.

Public: a name not starting with "_", plus `__init__`; a class's own members only (what its bases give is checked
where the bases are made). A property is checked through its getter and setter.

A callable that binds parameters of its own must show them: one showing only `*args` and `**kwargs` (after `self`)
is a fault unless it is one of those that take any arguments (`ANY_ARGUMENTS`).

Each shown parameter must be one the callable accepts: the callable is called with a probe value for every
parameter it shows (positional-only ones by position, the others by keyword, `*args` and `**kwargs` left empty), and
the call must not fail the way a call binding unknown or missing parameters fails, in the callable's own name
(a callable passing its arguments on may see them refused further in). The probes are bare objects, so
the body fails early on its first use of one; whatever else it raises is not the binder's business."""
import inspect
import re
import sys

# The host's (and pybind11's) texts for a call whose arguments do not fit the parameters.
BINDING_FAILURE = re.compile(
    r"unexpected keyword argument|missing \d+ required (positional|keyword-only) argument|"
    r"takes (from \d+ to \d+|\d+|no) positional argument|got multiple values for argument|"
    r"positional-only arguments passed as keyword|takes no keyword arguments")


# The public callables that take any arguments, and name none of their own: showing only `*args` and `**kwargs`
# (after `self`) is showing what they take. Any other callable showing only those names none of what it binds.
ANY_ARGUMENTS = {
    "quorvel.mod.liveflow.broker_proxy.BrokerProxy.order",  # passed on unchanged to each interface's `order`
    # passed on to the base request's constructor; `base` sends its keywords as the request's parameters
    "quorvel.mod.stock.data.live_quotes.StockBaseDataRequest",
    "quorvel.mod.stock.data.live_quotes.StockBaseDataRequest.__init__",
    "quorvel.mod.stock.data.live_quotes.OptionBaseDataRequest",
    "quorvel.mod.stock.data.live_quotes.OptionBaseDataRequest.__init__",
    "quorvel.mod.stock.data.live_quotes.OptionBaseDataRequest.base",
    # the first construction's go to `_init`; later ones are ignored
    "quorvel.mod.stock.data.quick_feed.QuickFeed",
    "quorvel.mod.stock.data.quick_feed.QuickFeed.__init__",
    "quorvel.mod.stock.position_model.equity_holding.EquityHolding.cal_close_today_amount",  # all ignored
    "quorvel.mod.talvo.api.strategy_api.noop",
    "quorvel.mod.talvo.api.strategy_api.record",  # each keyword is a value recorded
    "quorvel.mod.talvo.api.strategy_api.record_json",
    # any number of fields, conditions, orderings
    "quorvel.mod.talvo.research.normal_query.table_builder.StrQuery",
    "quorvel.mod.talvo.research.normal_query.table_builder.StrQuery.__init__",
    "quorvel.mod.talvo.research.normal_query.table_builder.StrQuery.filter",
    "quorvel.mod.talvo.research.normal_query.table_builder.StrQuery.order_by",
    # the positional ones are written
    "quorvel.mod.talvo.utils.recorder.ShowLog.info",
    "quorvel.mod.talvo.utils.recorder.ShowLog.warn",
    "quorvel.mod.talvo.utils.recorder.ShowLog.error",
}


class Probe:
    """A value with nothing on it: a body stops at the first thing it asks of one."""

    def __repr__(self):
        return "<probe>"


def module_members(module):
    """(dotted name, callable) for every public callable `module` defines itself."""
    for name, value in list(vars(module).items()):
        # Its own: made here (a function made without a scope names no module), not imported.
        if name.startswith("_") or getattr(value, "__module__", None) not in (module.__name__, None):
            continue
        if isinstance(value, type):
            yield f"{module.__name__}.{name}", value
            yield from class_members(f"{module.__name__}.{name}", value)
        elif callable(value):
            yield f"{module.__name__}.{name}", value


def class_members(prefix, cls):
    for name, value in list(vars(cls).items()):
        if name.startswith("_") and name != "__init__":
            continue
        if isinstance(value, property):
            for part in ("fget", "fset"):
                if getattr(value, part) is not None:
                    yield f"{prefix}.{name}.{part}", getattr(value, part)
        elif isinstance(value, (classmethod, staticmethod)):
            yield f"{prefix}.{name}", getattr(cls, name)  # bound to the class, or the plain function
        elif callable(value) and (inspect.isroutine(value) or isinstance(value, type)):
            yield f"{prefix}.{name}", value


def own_names(obj):
    """The names a binding failure of `obj` itself starts with (a failure further in names another callable)."""
    function = getattr(obj, "__func__", obj)
    return tuple(f"{name}(" for name in {getattr(function, "__qualname__", None), getattr(function, "__name__", None)}
                 if name)


def probe_call(obj, signature):
    """Calls `obj` with a probe for each shown parameter; the failure of its own binding it met, or None."""
    positional, keywords = [], {}
    for parameter in signature.parameters.values():
        if parameter.kind is parameter.POSITIONAL_ONLY:
            positional.append(Probe())
        elif parameter.kind in (parameter.POSITIONAL_OR_KEYWORD, parameter.KEYWORD_ONLY):
            keywords[parameter.name] = Probe()
    try:
        obj(*positional, **keywords)
    except TypeError as error:
        if BINDING_FAILURE.search(str(error)) and str(error).startswith(own_names(obj)):
            return str(error)
    except BaseException:  # the body ran: the arguments were bound
        pass
    return None


def says_nothing(signature):
    """Whether a signature names no parameter but `self`: only `*args` and `**kwargs` (a body binding its own
    arguments shows that unless it says what it binds)."""
    parameters = list(signature.parameters.values())
    if parameters and parameters[0].name == "self":
        parameters = parameters[1:]
    return bool(parameters) and all(p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in parameters)


def check(name, obj, call=True):
    """What is wrong with what `obj` shows, or None."""
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError) as error:
        return f"{name}: no signature ({error})"
    if call and not isinstance(obj, type):
        failure = probe_call(obj, signature)
        if failure:
            return f"{name}{signature}: a call with these names fails to bind: {failure}"
    return None


def shows_nothing(name, obj):
    """A fault when `obj` shows only `*args` and `**kwargs` but names parameters of its own, or None."""
    if name in ANY_ARGUMENTS:
        return None
    signature = inspect.signature(obj)
    return f"{name}{signature}: shows no parameter of its own" if says_nothing(signature) else None


def check_module(module):
    """(number of callables checked, the faults found)."""
    faults, count = [], 0
    for name, obj in module_members(module):
        count += 1
        fault = check(name, obj) or shows_nothing(name, obj)
        if fault:
            faults.append(fault)
    return count, faults


if __name__ == "__main__":
    import importlib
    import json
    results = {}
    for module_name in sys.argv[1:]:
        results[module_name] = check_module(importlib.import_module(module_name))
    print(json.dumps(results))
