"""Stand-in for the engine's general helpers: process-wide ids, mapping merge and price validity."""

import itertools
import math
import numbers

__all__ = ["id_gen", "merge_dicts", "is_valid_price"]

# One counter for the whole process: every iterator from id_gen draws from it,
# so no id is ever handed out twice, whichever iterator gives it.
_ID_COUNTER = itertools.count(1)


def id_gen():
    """An endless iterator of integer ids that are unique within the process."""
    while True:
        yield next(_ID_COUNTER)


def merge_dicts(*dict_args):
    """A new dictionary holding the entries of all mappings given; later mappings win."""
    result = {}
    for d in dict_args:
        result.update(d)
    return result


def is_valid_price(price):
    """Whether ``price`` can be used as a price: a real number that is finite and above zero."""
    if type(price) is float:  # the common case, without the abstract-class check
        return math.isfinite(price) and price > 0
    if isinstance(price, bool) or not isinstance(price, numbers.Real):
        return False
    return bool(math.isfinite(price) and price > 0)
