"""Stand-in for the engine's execution context: the current execution phase and a phase guard for API functions."""

import functools

from tvquant.const import EXECUTION_PHASE
from tvquant.utils.exception import patch_user_exc

__all__ = ["ExecutionContext"]


class ExecutionContext(object):
    """The phase the run is in.

    Used as a context manager, ``ExecutionContext(phase)`` makes ``phase`` current
    inside the block and restores the previous phase on leaving it.
    """

    _phase = EXECUTION_PHASE.GLOBAL

    def __init__(self, phase):
        self._entered_phase = phase
        self._saved = []

    def __enter__(self):
        self._saved.append(ExecutionContext._phase)
        ExecutionContext._phase = self._entered_phase
        return self

    def __exit__(self, exc_type, exc_value, tb):
        ExecutionContext._phase = self._saved.pop()
        return False

    @classmethod
    def phase(cls):
        """The current execution phase."""
        return ExecutionContext._phase

    @classmethod
    def enforce_phase(cls, *phases):
        """A decorator that lets calls through only while the current phase is one of ``phases``.

        A call in another phase raises ``RuntimeError``, marked as the user's.
        """
        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                current = cls.phase()
                if current not in phases:
                    raise patch_user_exc(RuntimeError(
                        "You cannot call {} in {}".format(func.__name__, current)))
                return func(*args, **kwargs)
            return wrapper
        return decorator
