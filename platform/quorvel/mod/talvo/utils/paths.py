"""Stand-in for the package's user-path helpers: the current user and the user's folder."""

import getpass
import os

__all__ = ["User", "get_user_id", "get_user_path", "WORK_DIR"]

# The folder the process started in: where a block run on behalf of a user returns to.
WORK_DIR = os.getcwd()


class User(object):
    """The process-wide current user; ``user_id`` None means the login account's user."""

    user_id = None


def get_user_id():
    """The current user's id: ``User.user_id`` when set, else the login name of the account running the process."""
    if User.user_id is not None:
        return User.user_id
    return getpass.getuser()


def get_user_path(sub=None):
    """The current user's folder (``~/.tvquant/users/<user id>``, under the HOME of the moment), joined with
    ``sub`` by the platform's separator when given. Nothing is created."""
    root = os.sep.join([os.path.expanduser("~"), ".tvquant", "users", str(get_user_id())])
    return os.sep.join([root, sub]) if sub else root
