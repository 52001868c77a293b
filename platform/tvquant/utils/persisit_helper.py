"""Stand-in for the engine's persistence provider: saved state as one file per key in a directory."""

import os

__all__ = ["DiskPersistProvider"]


class DiskPersistProvider(object):
    """Stores bytes under keys, each in the file of that name inside ``path``."""

    def __init__(self, path):
        self._path = path

    def store(self, key, value):
        """Save ``value`` (bytes) under ``key``, creating the directory when needed."""
        os.makedirs(self._path, exist_ok=True)
        with open(os.path.join(self._path, key), "wb") as fh:
            fh.write(value)

    def load(self, key):
        """The bytes saved under ``key``, or None when nothing is saved under it."""
        try:
            with open(os.path.join(self._path, key), "rb") as fh:
                return fh.read()
        except FileNotFoundError:
            return None
