"""Stand-in for the package's user-path helpers: the id of the current user."""

import getpass

__all__ = ["get_user_id"]


def get_user_id():
    """The current user's id: the login name of the account running the process."""
    return getpass.getuser()
