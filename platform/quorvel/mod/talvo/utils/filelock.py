"""Stand-in for the package's file lock: a shared or exclusive lock between processes and threads on `flock`.

`flock` (not `lockf`) locks the open file description, so two threads of one process exclude each other like two
processes, and the system frees the lock when its holder dies. Entering waits without a time-out. A shared lock
(a reader) creates no directory and opens an existing lock file read-only, so a store on a read-only disk stays
readable; with no lock file and no way to make one, no writer can hold it either and the read goes ahead."""
import fcntl
import os


class FileLock:
    def __init__(self, path, share=False):
        self.path = path
        self.share = share
        self._fd = None

    def _open(self):
        if not self.share:
            os.makedirs(os.path.dirname(self.path) or ".", exist_ok=True)
            return os.open(self.path, os.O_RDWR | os.O_CREAT, 0o666)
        try:
            return os.open(self.path, os.O_RDONLY)
        except FileNotFoundError:
            pass
        try:
            return os.open(self.path, os.O_RDWR | os.O_CREAT, 0o666)
        except (FileNotFoundError, PermissionError, OSError):
            return None

    def __enter__(self):
        fd = self._open()
        if fd is not None:
            try:
                fcntl.flock(fd, fcntl.LOCK_SH if self.share else fcntl.LOCK_EX)
            except BaseException:
                os.close(fd)
                raise
        self._fd = fd
        return self

    def __exit__(self, *exc):
        fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)  # closing the last descriptor releases the lock
        return False
