"""Stand-in for the gateway SDK's packet-type enumeration of the terminal protocol."""

import enum

__all__ = ["PacketType"]


class PacketType(enum.Enum):
    """The kind of a terminal frame; a frame carries the member's number."""

    Request = 1
    Response = 2
    Push = 3
