"""Stand-in for the stock mod's utilities: the guard of holding value properties."""

import functools
import math
import numbers

__all__ = ["update_invalid_nan"]


_INFINITIES = (float("inf"), float("-inf"))


def _is_invalid(value):
    """Whether a getter's result stands for no value: None or an infinite number."""
    if value is None:
        return True
    if type(value) is float:  # the common case, without the abstract-class check
        return value in _INFINITIES
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and math.isinf(value)


def update_invalid_nan(getter):
    """Wrap a property getter so that a result that stands for no value reads as NaN.

    None, an infinite result and a division by zero inside the getter become NaN;
    every other result, NaN included, is returned unchanged.
    """
    @functools.wraps(getter)
    def wrapper(self):
        try:
            value = getter(self)
        except ZeroDivisionError:
            return float("nan")
        if type(value) is float:  # _is_invalid inlined for the common case
            return float("nan") if value in _INFINITIES else value
        return float("nan") if _is_invalid(value) else value
    return wrapper
