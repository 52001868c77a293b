"""Stand-in for the gateway SDK's enumerations of message encodings (outside the system)."""
import enum


class EncryptionType(enum.Enum):
    Normal = 0
    Base64 = 1
    RsaBase64 = 2
    DesBase64 = 3


class CompressType(enum.Enum):
    Normal = 0
    Snappy = 1
    Zip = 2
    LZ = 3
