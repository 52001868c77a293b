"""Stand-in for the engine's exceptions: the argument error and the marking of errors as the user's."""

__all__ = ["TVInvalidArgument", "patch_user_exc", "is_user_exc"]

_USER_EXC_FLAG = "_tvquant_user_exc"


class TVInvalidArgument(Exception):
    """An argument given to an engine or user API function was refused."""


def patch_user_exc(exc, force=False):
    """Mark ``exc`` as caused by the user's strategy and return it.

    An exception already marked keeps its mark; ``force`` marks it again.
    """
    if force or not is_user_exc(exc):
        setattr(exc, _USER_EXC_FLAG, True)
    return exc


def is_user_exc(exc):
    """Whether ``exc`` has been marked as the user's."""
    return bool(getattr(exc, _USER_EXC_FLAG, False))
