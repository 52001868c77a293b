"""Stand-in for the engine's persistence provider: saved state as one file per key in a directory."""

import os
import tempfile

__all__ = ["DiskPersistProvider"]


class DiskPersistProvider(object):
    """Stores bytes under keys, each in the file of that name inside ``path``."""

    def __init__(self, path):
        self._path = path

    def store(self, key, value):
        """Save ``value`` (bytes) under ``key``, creating the directory when needed.

        The bytes go to a temporary file in the same directory, flushed to disk, which then replaces the
        key's file: a reader or a crash sees the old state or the new one, never a part."""
        if not isinstance(value, (bytes, bytearray)):
            raise TypeError("persisted state must be bytes, not {}".format(type(value).__name__))
        os.makedirs(self._path, exist_ok=True)
        target = os.path.join(self._path, key)
        fd, temporary = tempfile.mkstemp(prefix="." + key + ".", dir=self._path)
        try:
            with os.fdopen(fd, "wb") as fh:
                fh.write(value)
                fh.flush()
                os.fsync(fh.fileno())
            os.replace(temporary, target)
        except BaseException:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
            raise

    def load(self, key):
        """The bytes saved under ``key``, or None when nothing is saved under it."""
        try:
            with open(os.path.join(self._path, key), "rb") as fh:
                return fh.read()
        except FileNotFoundError:
            return None
