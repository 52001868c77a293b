"""Stand-in for the engine's argument checks of user API functions."""

from tvquant.environment import Environment
from tvquant.utils.exception import TVInvalidArgument, patch_user_exc

__all__ = ["ArgumentChecker", "verify_that"]


class ArgumentChecker(object):
    """Checks one named argument of a user API function."""

    def __init__(self, arg_name):
        self._arg_name = arg_name

    def _is_valid_instrument(self, func_name, value):
        """Refuse ``value`` unless it is a code the run's data proxy knows; returns the checker."""
        instrument = None
        if isinstance(value, str):
            instrument = Environment.get_instance().data_proxy.instruments(value)
        if instrument is None:
            raise patch_user_exc(TVInvalidArgument(
                "{}: {} {!r} is not a valid instrument".format(func_name, self._arg_name, value)))
        return self


def verify_that(arg_name):
    """The checker of the argument called ``arg_name``."""
    return ArgumentChecker(arg_name)
