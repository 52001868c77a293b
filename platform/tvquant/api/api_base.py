"""Stand-in for the engine's user API base: the exception wrapper of exported API functions."""

import functools

from tvquant.utils.exception import patch_user_exc

__all__ = ["decorate_api_exc"]


def decorate_api_exc(func):
    """Wrap an exported API function so that an error leaving it is marked as the user's."""
    @functools.wraps(func)
    def api_exc_patch(*args, **kwargs):
        try:
            return func(*args, **kwargs)
        except Exception as exc:
            patch_user_exc(exc)
            raise
    return api_exc_patch
