"""Stand-in for the collector of the machine description sent at futures gateway login."""

import platform
import socket

__all__ = ["get_system_info"]


def get_system_info():
    """Bytes describing this machine: host name, system and processor, "|"-separated, UTF-8."""
    fields = ("host=" + socket.gethostname(), "os=" + platform.system(), "cpu=" + (platform.machine() or "unknown"))
    return "|".join(fields).encode("utf-8")
