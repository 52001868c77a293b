"""Stand-in for the package's array calendar helpers: searches over a 1-D array of time keys.

Each function answers with the rules of the `_cal_search` function the calendar adapter pairs it with, so a numpy
array and any other container give the same positions."""
from quorvel.mod.talvo.data import _cal_search

get_divider_idx = get_divider_fdx = _cal_search.get_divider_fdx
next_divider_idx = next_divider_fdx = _cal_search.next_divider_fdx
previous_divider_idx = previous_divider_fdx = _cal_search.previous_divider_fdx
ensure_divider_idx = ensure_divider_fdx = _cal_search.ensure_divider_fdx
