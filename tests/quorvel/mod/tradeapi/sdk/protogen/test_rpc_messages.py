"""Type-name framing of protocol messages: u32 LE (N + 1), the name, NUL, the payload."""
import pytest
from hypothesis import given, strategies as st

from quorvel.mod.tradeapi.sdk.protogen.rpc_messages import decode, encode


class Descriptor:
    def __init__(self, full_name):
        self.full_name = full_name


class Message:
    """What the framing needs of a protocol message: its type name and its bytes."""

    def __init__(self, full_name, payload):
        self.DESCRIPTOR = Descriptor(full_name)
        self.payload = payload

    def SerializeToString(self):
        return self.payload


# ---- encode -----------------------------------------------------------------------

def test_encode_lays_out_length_name_nul_payload():
    assert encode(Message("a.B", b"P")) == bytes.fromhex("04000000 612E42 00") + b"P"


def test_message_with_empty_serialization_frames_to_header_only_and_decodes_empty():
    frame = encode(Message("rpc.Login", b""))
    assert frame == b"\x0a\x00\x00\x00rpc.Login\x00"
    assert decode(frame) == b""


def test_type_name_is_counted_in_utf8_bytes():
    name = "行情.Quote"
    frame = encode(Message(name, b"\x01"))
    assert int.from_bytes(frame[:4], "little") == len(name.encode()) + 1 == 13
    assert frame[4:17] == name.encode() + b"\x00"


@given(st.text(max_size=40), st.binary(max_size=200))
def test_decode_gives_back_what_encode_framed(name, payload):
    assert decode(encode(Message(name, payload))) == payload


@pytest.mark.parametrize("message, error", [
    (object(), AttributeError),
    (type("NoDescriptor", (), {"SerializeToString": lambda self: b""})(), AttributeError),
    (Message(b"bytes.Name", b""), AttributeError),
    (Message("a.B", "text payload"), TypeError),
])
def test_encode_of_what_is_not_a_message_raises(message, error):
    with pytest.raises(error):
        encode(message)


def test_serialization_errors_propagate_before_the_name_is_read():
    class Failing:
        def SerializeToString(self):
            raise ValueError("message not initialised")

    with pytest.raises(ValueError, match="message not initialised"):
        encode(Failing())


# ---- decode -----------------------------------------------------------------------

@pytest.mark.parametrize("frame, payload", [
    (b"", b""),
    (b"\x05\x00\x00", b""),                              # short input: length from the bytes present
    (b"\x00", b""),
    (b"\x00\x00\x00\x00a.B\x00P", b"a.B\x00P"),          # length 0: the name and its NUL come along
    (b"\x04\x00\x00\x00a.B\x00", b""),
    (b"\x04\x00\x00\x00a.BXpayload", b"payload"),        # the byte before the payload is not checked
    (b"\x09\x00\x00\x00a.B\x00P", b""),                  # length beyond the input
    (b"\xff\xff\xff\xff" + b"x" * 64, b""),              # the largest length: no wrap round to the start
    (b"\xfc\xff\xff\xff" + b"x" * 64, b""),              # 4 + L is exactly 2**32
    (b"\xfd\xff\xff\xff", b""),
])
def test_decode_edges(frame, payload):
    assert decode(frame) == payload


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_decode_keeps_the_sequence_type(kind):
    result = decode(kind(b"\x04\x00\x00\x00a.B\x00PQ"))
    assert type(result) is kind and bytes(result) == b"PQ"


@pytest.mark.parametrize("value", ["\x04\x00\x00\x00a.B\x00P", 12, None])
def test_decode_of_what_is_not_bytes_raises_type_error(value):
    with pytest.raises(TypeError, match="cannot convert"):
        decode(value)


@given(st.binary(max_size=64))
def test_decode_never_raises_for_bytes(frame):
    result = decode(frame)
    length = int.from_bytes(frame[:4], "little")
    assert result == frame[4 + length:]
