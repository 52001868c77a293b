"""Compression codecs: identity, raw snappy, gzip and LZ4 frame, their table and the size limit."""
import gzip
import textwrap
import zlib

import lz4.frame
import pytest
import snappy

from quorvel.mod.tradeapi.sdk.common.compress import (
    GzipCompress, Lz4Compress, NoneCompress, SnappyCompress, compress_facory, support_compress)
from quorvel.mod.tradeapi.sdk.common.enums import CompressType

LIMIT = 256 << 20
TEXT = "行情 quotes \u00e9"
PAYLOADS = [b"", b"x", b"abc" * 1000, bytes(range(256)) * 300]


# ---- table and factory ----------------------------------------------------------

def test_table_holds_every_codec_whose_library_imports_in_order():
    assert list(support_compress.items()) == [
        (CompressType.Normal, NoneCompress), (CompressType.Snappy, SnappyCompress),
        (CompressType.Zip, GzipCompress), (CompressType.LZ, Lz4Compress)]


@pytest.mark.parametrize("member", list(CompressType))
def test_factory_returns_the_same_class_every_time(member):
    assert compress_facory(member) is support_compress[member]
    assert compress_facory(compress_type=member) is compress_facory(member)


@pytest.mark.parametrize("value", [None, 0, "Normal", CompressType.Normal.value])
def test_factory_has_no_fallback(value):
    with pytest.raises(KeyError) as raised:
        compress_facory(value)
    assert raised.value.args == (value,)


@pytest.mark.parametrize("codec", [SnappyCompress, GzipCompress, Lz4Compress])
def test_library_codecs_derive_from_the_identity_codec_and_replace_both_operations(codec):
    assert codec.__bases__ == (NoneCompress,)
    assert codec.__dict__["compress"] is not NoneCompress.__dict__["compress"]
    assert "uncompress" in codec.__dict__


# ---- registration without the optional libraries ----------------------------------

@pytest.mark.parametrize("blocked, missing", [
    (["snappy"], ["SnappyCompress"]),
    (["lz4.frame"], ["Lz4Compress"]),
    (["lz4"], ["Lz4Compress"]),
    (["snappy", "lz4.frame"], ["SnappyCompress", "Lz4Compress"]),
])
def test_registration_without_snappy_or_lz4(run_python, blocked, missing):
    result = run_python(textwrap.dedent(f"""
        import sys
        for name in {blocked!r}:
            sys.modules[name] = None   # the import of that name fails with ImportError
        from quorvel.mod.tradeapi.sdk.common import compress
        from quorvel.mod.tradeapi.sdk.common.enums import CompressType
        names = {{"SnappyCompress": CompressType.Snappy, "Lz4Compress": CompressType.LZ}}
        for name in {missing!r}:
            assert not hasattr(compress, name), name
            try:
                compress.compress_facory(names[name])
            except KeyError:
                pass
            else:
                raise AssertionError("registered: " + name)
        print(sorted(m.name for m in compress.support_compress))
        print(compress.GzipCompress.uncompress(compress.GzipCompress.compress("still here"), "utf-8"))
        """))
    present = {"Normal", "Snappy", "Zip", "LZ"} - {{"SnappyCompress": "Snappy", "Lz4Compress": "LZ"}[n] for n in missing}
    lines = result.stdout.splitlines()
    assert lines == [str(sorted(present)), "still here"]


def test_an_error_other_than_import_error_in_a_section_ends_the_import(run_python):
    result = run_python(textwrap.dedent("""
        import sys
        sys.modules.pop("snappy", None)

        class Broken:
            def find_spec(self, name, path=None, target=None):
                if name == "snappy":
                    raise RuntimeError("broken installation")

        sys.meta_path.insert(0, Broken())
        try:
            import quorvel.mod.tradeapi.sdk.common.compress
        except RuntimeError as error:
            print("failed:", error)
        print("quorvel.mod.tradeapi.sdk.common.compress" in sys.modules)
        """))
    assert result.stdout.splitlines() == ["failed: broken installation", "False"]


def test_import_fails_without_the_enumerations(run_python):
    result = run_python(
        "import sys\n"
        "sys.modules['quorvel.mod.tradeapi.sdk.common.enums'] = None\n"
        "try:\n"
        "    import quorvel.mod.tradeapi.sdk.common.compress\n"
        "except ImportError as e:\n"
        "    print('refused', type(e).__name__)\n")
    assert result.stdout.strip() == "refused ModuleNotFoundError"


# ---- identity -------------------------------------------------------------------------

@pytest.mark.parametrize("encoding", ["utf-8", "gbk"])
def test_identity_compress_encodes_text(encoding):
    assert NoneCompress.compress(TEXT, encoding) == TEXT.encode(encoding)
    assert NoneCompress.uncompress(NoneCompress.compress(TEXT, encoding), encoding) == TEXT


def test_identity_compress_defaults_to_utf8_and_passes_other_values_through():
    assert NoneCompress.compress(TEXT) == TEXT.encode("utf-8")
    value = b"\x00\x01"
    assert NoneCompress.compress(value) is value
    assert NoneCompress.compress(None) is None


@pytest.mark.parametrize("decoding", [None, "", 0])
def test_identity_uncompress_without_a_true_decoding_returns_the_very_object(decoding):
    value = b"\xff"
    assert NoneCompress.uncompress(value, decoding) is value
    assert NoneCompress.uncompress(value) is value


@pytest.mark.parametrize("call, error", [
    (lambda: NoneCompress.uncompress("text", "utf-8"), AttributeError),
    (lambda: NoneCompress.uncompress(b"\xff", "utf-8"), UnicodeDecodeError),
    (lambda: NoneCompress.compress("\u20ac", "latin-1"), UnicodeEncodeError),
])
def test_identity_conversion_errors_are_the_hosts(call, error):
    with pytest.raises(error):
        call()


# ---- round trips ------------------------------------------------------------------------

@pytest.mark.parametrize("codec", [NoneCompress, SnappyCompress, GzipCompress, Lz4Compress])
@pytest.mark.parametrize("payload", PAYLOADS, ids=len)
def test_round_trip_of_bytes(codec, payload):
    compressed = codec.compress(payload)
    assert isinstance(compressed, bytes)
    restored = codec.uncompress(compressed)
    assert isinstance(restored, bytes) and restored == payload


@pytest.mark.parametrize("codec", [GzipCompress, Lz4Compress])
@pytest.mark.parametrize("encoding", ["utf-8", "gbk"])
def test_text_is_encoded_before_compression_and_decoded_on_request(codec, encoding):
    compressed = codec.compress(TEXT, encoding)
    assert codec.uncompress(compressed, encoding) == TEXT
    assert codec.uncompress(compressed) == TEXT.encode(encoding)
    if encoding == "gbk":
        with pytest.raises(UnicodeDecodeError):
            codec.uncompress(compressed, "utf-8")


@pytest.mark.parametrize("codec", [GzipCompress, Lz4Compress])
def test_compression_of_empty_bytes_is_a_valid_non_empty_container(codec):
    compressed = codec.compress(b"")
    assert compressed
    assert codec.uncompress(compressed) == b""


def test_each_codec_speaks_its_librarys_format():
    payload = b"quotes " * 500
    assert snappy.uncompress(SnappyCompress.compress(payload)) == payload
    assert SnappyCompress.uncompress(snappy.compress(payload)) == payload
    member = GzipCompress.compress(payload)
    assert member[:2] == b"\x1f\x8b" and member[8] == 2  # gzip, best compression (level 9)
    assert gzip.decompress(member) == payload
    frame = Lz4Compress.compress(payload)
    assert frame[:4] == b"\x04\x22\x4d\x18"
    assert lz4.frame.decompress(frame) == payload
    assert Lz4Compress.uncompress(lz4.frame.compress(payload, store_size=False)) == payload


def test_gzip_accepts_concatenated_members():
    assert GzipCompress.uncompress(gzip.compress(b"one ") + gzip.compress(b"two")) == b"one two"


@pytest.mark.parametrize("trailing", [b"", b"garbage after the frame"])
@pytest.mark.parametrize("store_size", [True, False])
def test_lz4_reads_the_first_frame_with_or_without_a_declared_size(store_size, trailing):
    payload = bytes(range(256)) * 1000
    frame = lz4.frame.compress(payload, store_size=store_size, block_size=lz4.frame.BLOCKSIZE_MAX64KB)
    assert Lz4Compress.uncompress(frame + trailing) == payload


# ---- snappy's false values and names -------------------------------------------------------

@pytest.mark.parametrize("operation", ["compress", "uncompress"])
@pytest.mark.parametrize("value", [b"", "", None])
def test_snappy_hands_back_false_values_unchanged(operation, value):
    assert getattr(SnappyCompress, operation)(value) is value


def test_snappy_uncompress_never_decodes():
    compressed = SnappyCompress.compress(b"abc")
    assert SnappyCompress.uncompress(compressed, "utf-8") == b"abc"
    assert SnappyCompress.uncompress(compressed, encoding="utf-8") == b"abc"
    with pytest.raises(TypeError, match="unexpected keyword argument 'decoding'"):
        SnappyCompress.uncompress(compressed, decoding="utf-8")


# ---- corrupt input ----------------------------------------------------------------------------

@pytest.mark.parametrize("codec, data, error", [
    (SnappyCompress, b"\x05\x10ab", snappy.UncompressError),
    (SnappyCompress, b"\xff\xff\xff\xff\xff\x01", snappy.UncompressError),   # length of more than five bytes
    (SnappyCompress, "text", snappy.UncompressError),
    (GzipCompress, b"not gzip at all", gzip.BadGzipFile),
    (GzipCompress, gzip.compress(b"x" * 100, mtime=0)[:-6], EOFError),  # no time stamp: the same id in every process
    (Lz4Compress, b"not an lz4 frame", RuntimeError),
    (Lz4Compress, lz4.frame.compress(b"x" * 1000)[:-5], RuntimeError),
    (Lz4Compress, lz4.frame.compress(b"x" * 1000, store_size=False)[:-5], RuntimeError),
])
def test_corrupt_or_truncated_data_raises_the_librarys_error(codec, data, error):
    with pytest.raises(error):
        codec.uncompress(data)


# ---- the size limit -----------------------------------------------------------------------------

# Each case runs in a process whose address space is capped a little above what
# it uses, so an attempt to allocate what the input declares would fail there.
BOUNDED = """
import resource, zlib
import lz4.frame
from quorvel.mod.tradeapi.sdk.common import compress
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
{prepare}
resource.setrlimit(resource.RLIMIT_AS, (size + {headroom}, size + {headroom}))
try:
    compress.{codec}.uncompress(data)
except Exception as error:
    print(type(error).__name__, error)
"""

LZ4_DECLARING_4_GIB = """
c = lz4.frame.LZ4FrameCompressor()
data = c.begin(source_size=4 << 30) + c.compress(b"\\0" * 1000)
"""
LZ4_UNDECLARED_257_MIB = """
c = lz4.frame.LZ4FrameCompressor(block_size=lz4.frame.BLOCKSIZE_MAX64KB, content_checksum=False)
data = c.begin() + b"".join(c.compress(bytes(1 << 20)) for _ in range(257)) + c.flush()
"""
GZIP_OF_300_MIB = """
z = zlib.compressobj(1, zlib.DEFLATED, 31)
data = b"".join(z.compress(bytes(1 << 20)) for _ in range(300)) + z.flush()
"""


@pytest.mark.parametrize("codec, prepare, headroom, expected", [
    ("SnappyCompress", 'data = b"\\xff\\xff\\xff\\xff\\x0f" + b"\\0" * 4', 64 << 20,
     "UncompressError snappy data declares 4294967295 uncompressed bytes; at most 268435456 are accepted"),
    ("SnappyCompress", 'data = b"\\x81\\x80\\x80\\x80\\x01" + b"\\0" * 4', 64 << 20,
     "UncompressError snappy data declares 268435457 uncompressed bytes; at most 268435456 are accepted"),
    ("Lz4Compress", LZ4_DECLARING_4_GIB, 64 << 20,
     "RuntimeError LZ4 frame declares 4294967296 uncompressed bytes; at most 268435456 are accepted"),
    ("Lz4Compress", LZ4_UNDECLARED_257_MIB, 64 << 20,
     "RuntimeError LZ4 frame holds blocks for up to 269484032 uncompressed bytes; at most 268435456 are accepted"),
    ("GzipCompress", GZIP_OF_300_MIB, 320 << 20,
     "BadGzipFile gzip data inflates to more than 268435456 bytes, the most accepted"),
], ids=["snappy-4GiB", "snappy-limit+1", "lz4-declared-4GiB", "lz4-blocks-257MiB", "gzip-300MiB"])
def test_uncompress_refuses_output_over_256_mib_before_allocating_it(run_python, codec, prepare, headroom, expected):
    result = run_python(BOUNDED.format(codec=codec, prepare=prepare, headroom=headroom))
    assert result.stdout.strip() == expected


def test_snappy_length_at_the_limit_is_left_to_the_library():
    # Declares exactly 256 MiB: not refused for its size; the body is corrupt.
    with pytest.raises(snappy.UncompressError) as raised:
        SnappyCompress.uncompress(b"\x80\x80\x80\x80\x01" + b"\x00" * 4)
    assert "at most" not in str(raised.value)
