"""Stand-in for the package's argument validators: `accepts(*specs)` checks the leading parameters of the
function it decorates, `DateValidator` the values that are dates."""
import datetime
import functools
import inspect

import pandas as pd

__all__ = ["accepts", "DateValidator", "ArgumentValidationError"]


class ArgumentValidationError(TypeError):
    """An argument of a decorated function is not of a kind its check allows."""


class DateValidator:
    """Lets through texts pandas reads as a time, dates, date-times and pandas time stamps."""

    def __call__(self, value):
        if isinstance(value, (datetime.date, pd.Timestamp)):  # datetime is a date
            return True
        if isinstance(value, str):
            try:
                pd.Timestamp(value)
            except (ValueError, TypeError):
                return False
            return True
        return False

    def describe(self):
        return "a date"


def _describe(spec):
    if isinstance(spec, tuple):
        return " or ".join(_describe(part) for part in spec)
    if isinstance(spec, type):
        return spec.__name__
    return spec.describe()


def _allows(spec, value):
    if isinstance(spec, tuple):
        return any(_allows(part, value) for part in spec)
    if isinstance(spec, type):
        return isinstance(value, spec)
    return spec(value)


def accepts(*specs):
    """A decorator checking the function's first ``len(specs)`` parameters, given by position or by keyword.

    A spec is a type, a tuple of specs (any of them) or a validator (a callable answering whether it takes
    the value). None and parameters left out always pass. A refused value raises `ArgumentValidationError`
    naming the function, the parameter and what it takes, before the function runs. The wrapper keeps the
    function's name and help text and passes every argument on unchanged."""

    def decorator(func):
        names = list(inspect.signature(func).parameters)[: len(specs)]

        @functools.wraps(func)
        def checked(*args, **kwargs):
            for position, (name, spec) in enumerate(zip(names, specs)):
                if position < len(args):
                    value = args[position]
                elif name in kwargs:
                    value = kwargs[name]
                else:
                    continue
                if value is not None and not _allows(spec, value):
                    raise ArgumentValidationError(
                        "{}() argument '{}' must be {}, not {!r}".format(func.__name__, name, _describe(spec), value))
            return func(*args, **kwargs)

        return checked

    return decorator
