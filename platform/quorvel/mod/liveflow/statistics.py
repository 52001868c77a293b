"""Stand-in for the package's run statistics of live runs: a mixin the live run service derives from."""

__all__ = ["StatisticsMixin"]


class StatisticsMixin(object):
    """Adds nothing: the live run service reads no member of it."""
