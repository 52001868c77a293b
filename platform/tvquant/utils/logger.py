"""Stand-in for the engine's loggers: named loggers that record every call so tests can read them."""

import sys
import traceback
from collections import namedtuple

__all__ = [
    "LogRecord", "RecordingLogger", "LOGGERS", "log_tofile", "reset_all",
    "system_log", "user_system_log", "basic_system_log", "user_log", "user_normal_log",
]

LogRecord = namedtuple("LogRecord", "level message args kwargs exc_text")
LogRecord.__doc__ = "One logging call: level name, message object, extra positional and keyword arguments, traceback text."

_METHOD_NAMES = ("debug", "info", "warn", "warning", "error", "exception")
_LEVEL_ALIASES = {"WARN": "WARNING"}


def _level_name(level):
    level = level.upper()
    return _LEVEL_ALIASES.get(level, level)


class RecordingLogger(object):
    """A logger that keeps a ``LogRecord`` of every call in ``records``.

    Levels are "DEBUG", "INFO", "WARNING" and "ERROR"; ``warn`` and ``warning`` log at
    "WARNING", ``exception`` logs at "ERROR" with the traceback of the exception
    being handled. Files given to ``log_tofile`` receive one line per call: the message, the extra positional
    arguments and the call's ``extra`` keyword, if any.
    """

    def __init__(self, name):
        self.name = name
        self.records = []
        self._files = []

    def _log(self, level, message, args, kwargs, exc_text=None):
        self.records.append(LogRecord(level, message, args, dict(kwargs), exc_text))
        if self._files:
            line = " ".join(str(part) for part in (message,) + tuple(args))
            # A record's details (a step's timing figures) travel in `extra`: a file reader needs them on the line.
            if kwargs.get("extra") is not None:
                line = "{} {}".format(line, kwargs["extra"])
            if exc_text:
                line = line + "\n" + exc_text.rstrip("\n")
            for filename in self._files:
                with open(filename, "a", encoding="utf-8") as fh:
                    fh.write("[{}] {}\n".format(level, line))

    def debug(self, message, *args, **kwargs):
        self._log("DEBUG", message, args, kwargs)

    def info(self, message, *args, **kwargs):
        self._log("INFO", message, args, kwargs)

    def warn(self, message, *args, **kwargs):
        self._log("WARNING", message, args, kwargs)

    def warning(self, message, *args, **kwargs):
        self._log("WARNING", message, args, kwargs)

    def error(self, message, *args, **kwargs):
        self._log("ERROR", message, args, kwargs)

    def exception(self, message, *args, **kwargs):
        exc_text = traceback.format_exc() if sys.exc_info()[0] is not None else None
        self._log("ERROR", message, args, kwargs, exc_text)

    def messages(self, level=None):
        """The message objects recorded, of one level ("warn" and "warning" alike) or of all."""
        if level is None:
            return [r.message for r in self.records]
        wanted = _level_name(level)
        return [r.message for r in self.records if r.level == wanted]

    def clear(self):
        """Forget the recorded calls."""
        del self.records[:]

    def reset(self):
        """Forget the recorded calls and the files, and undo methods replaced on this object."""
        self.clear()
        del self._files[:]
        for name in _METHOD_NAMES:
            self.__dict__.pop(name, None)

    def __repr__(self):
        return "RecordingLogger({!r}, {} records)".format(self.name, len(self.records))


def log_tofile(logger, filename):
    """Also write every later call of ``logger`` as a line appended to ``filename`` ("[LEVEL] message args extra");
    returns ``filename``."""
    logger._files.append(filename)
    return filename


system_log = RecordingLogger("system_log")
user_system_log = RecordingLogger("user_system_log")
basic_system_log = RecordingLogger("basic_system_log")
user_log = RecordingLogger("user_log")
user_normal_log = RecordingLogger("user_normal_log")

LOGGERS = (system_log, user_system_log, basic_system_log, user_log, user_normal_log)


def reset_all():
    """``reset`` every logger of this module."""
    for logger in LOGGERS:
        logger.reset()
