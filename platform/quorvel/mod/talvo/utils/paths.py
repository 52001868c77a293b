"""Stand-in for the package's user-path helpers: the id of the current user and scratch folders."""

import getpass
import shutil
import tempfile

__all__ = ["get_user_id", "TempDir"]


def get_user_id():
    """The current user's id: the login name of the account running the process."""
    return getpass.getuser()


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
