"""Any byte stream from the terminal: the recorded corpus through the session's cutter, and random streams
through a real session. Either way a frame, an error or a lost connection comes out, never a hang."""
import pathlib
import struct

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from doubles.terminal import (CloseConnection, Raw, TerminalDouble, bad_magic_header, cut_stream, encode_frame,
                              huge_length_header)
from doubles.threads import bounded, drain, join
from quorvel.mod.tradeapi.sdk import gw_session
from quorvel.mod.tradeapi.sdk.common.gw_enums import PacketType
from quorvel.mod.tradeapi.sdk.gw_session import MorvexSession

ROOT = pathlib.Path(__file__).resolve().parents[5]
CORPUS = sorted((ROOT / "bench" / "fuzz" / "corpus" / "frame_cutter").iterdir())
DISCONNECTED = "服务端连接断开。"
KNOWN = {member.value for member in PacketType}


def corpus_case(data):
    """The fuzz input layout: length of `begin` (first byte modulo 6), `begin`, a split byte, the stream."""
    size = data[0] % 6
    return data[1:1 + size], data[1 + size], data[2 + size:]


@pytest.mark.parametrize("path", CORPUS, ids=[p.name for p in CORPUS])
def test_the_corpus_cuts_as_the_reference_reader_does(path):
    begin, split_byte, stream = corpus_case(path.read_bytes())
    whole = gw_session._cut_frames(stream, begin)
    assert whole == cut_stream(stream, begin)
    # Delivered in two pieces, with what the first left over kept, the frames are the same.
    split = split_byte % (len(stream) + 1)
    first, rest, fault = gw_session._cut_frames(stream[:split], begin)
    if fault is None:
        second, rest, fault = gw_session._cut_frames(rest + stream[split:], begin)
        first += second
    assert (first, fault) == (whole[0], whole[2])


@pytest.mark.parametrize("offset", range(0, 60))
def test_the_cutter_finds_the_same_frames_at_every_split(offset):
    stream = (encode_frame(PacketType.Response, {"id": "6"}) + bad_magic_header()
              + encode_frame(PacketType.Push, b"{}\0"))
    head, rest, _ = gw_session._cut_frames(stream[:offset])
    tail, rest, fault = gw_session._cut_frames(rest + stream[offset:])
    assert head + tail == [(2, b'{"id":"6"}'), (3, b"{}")] and rest == b"" and fault is None


# ---- random streams into a real session --------------------------------------------------------------

frames = st.builds(
    lambda kind, payload: encode_frame(kind, payload),
    st.sampled_from([1, 2, 3, 0, 7, 2 ** 32 - 1]),
    st.one_of(st.dictionaries(st.text(max_size=4), st.integers() | st.text(max_size=6), max_size=3),
              st.binary(max_size=12)))
pieces = st.one_of(
    frames,
    st.binary(max_size=30),
    st.builds(lambda n: bad_magic_header(length=n), st.integers(0, 40)),
    st.builds(lambda n: huge_length_header(n), st.sampled_from([2 ** 28 + 1, 2 ** 31, 2 ** 32 - 1])),
    st.builds(lambda f, k: f[:k], frames, st.integers(0, 20)),
)


@pytest.fixture(scope="module")
def double():
    with TerminalDouble() as made:
        yield made


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(parts=st.lists(pieces, max_size=6), cuts=st.lists(st.integers(1, 200), max_size=4))
def test_a_random_stream_gives_frames_errors_or_a_loss_never_a_hang(double, parts, cuts):
    stream = b"".join(parts)
    earlier = len(double.connections)
    session = MorvexSession("127.0.0.1", double.port)
    try:
        double.connection(earlier)
        double.run([Raw(stream, offsets=sorted(cuts)), CloseConnection()])
        join(session._recv_d)
        # What the session filed is what the reference reader finds, for the known packet types.
        items = drain(session._queue)
        assert items[-1] == (-1, DISCONNECTED)
        expected, _, _ = cut_stream(stream)
        assert [(code, payload.data) for code, payload in items[:-1]] == [f for f in expected if f[0] in KNOWN]
        # Taking from it: each take returns a frame or raises, then the loss is final.
        for code, payload in items[:-1]:
            session._queue.put((code, payload))
        for _ in items[:-1]:
            try:
                bounded(session.recv_packet)
            except (ValueError, TypeError):
                pass
        with pytest.raises(RuntimeError, match=DISCONNECTED):
            bounded(session.recv_packet)
    finally:
        session.close()
