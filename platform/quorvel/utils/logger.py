"""Stand-in for the broker-side loggers: a system log and a user log that record every call."""

from tvquant.utils.logger import RecordingLogger

__all__ = ["system_log", "user_log", "LOGGERS"]

system_log = RecordingLogger("broker.system_log")
user_log = RecordingLogger("broker.user_log")

LOGGERS = (system_log, user_log)
