"""Stand-in for the package's user-path helpers: the current user, the user's folder and scratch folders."""

import getpass
import os
import shutil
import tempfile

__all__ = ["User", "get_user_id", "get_user_path", "WORK_DIR", "TempDir"]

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


class TempDir(object):
    """A scratch folder for the length of a ``with`` block: made on entry, removed with its contents on exit.

    Entering yields the folder's path; an error inside the block is not handled here.
    """

    def __init__(self):
        self.path = None

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="quorvel-")
        return self.path

    def __exit__(self, exc_type, exc_value, traceback):
        if self.path is not None:
            shutil.rmtree(self.path, ignore_errors=True)
            self.path = None
        return False
