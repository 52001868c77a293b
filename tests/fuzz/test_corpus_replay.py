"""The fuzz targets' seed corpora, replayed without the fuzzing engine.

Every `bench/fuzz/<name>_fuzz.cpp` is built with g++ (sanitizers on) together
with a small driver that runs it once per file of `bench/fuzz/corpus/<name>/`,
so the properties each target checks hold for its seeds on any machine. The
byte codecs' seeds are also put through the functions callers reach from
Python."""
import base64
import re
import binascii
import gzip
import os
import pathlib
import subprocess

import pytest
import snappy

from quorvel.mod.tradeapi.sdk.common.compress import GzipCompress, Lz4Compress, SnappyCompress
from quorvel.mod.tradeapi.sdk.common.encryption import EncryptionBase64, EncryptionDesBase64
from quorvel.mod.tradeapi.sdk.protogen.rpc_messages import decode

ROOT = pathlib.Path(__file__).resolve().parents[2]
FUZZ = ROOT / "bench" / "fuzz"
TARGETS = sorted(p.name[:-len("_fuzz.cpp")] for p in FUZZ.glob("*_fuzz.cpp"))


def corpus(name):
    return sorted(p for p in (FUZZ / "corpus" / name).iterdir() if p.is_file())


def test_every_target_has_seeds():
    assert TARGETS
    for name in TARGETS:
        assert corpus(name), name


@pytest.mark.parametrize("name", TARGETS)
def test_target_holds_its_properties_over_its_seeds(name, tmp_path):
    binary = tmp_path / name
    subprocess.run(
        ["g++", "-std=c++20", "-O1", "-g", "-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
         f"-I{ROOT}", str(FUZZ / f"{name}_fuzz.cpp"), str(FUZZ / "replay_main.cpp"), "-o", str(binary)],
        check=True, capture_output=True)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0", UBSAN_OPTIONS="print_stacktrace=1")
    result = subprocess.run([str(binary), str(FUZZ / "corpus" / name)], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [p.name for p in corpus(name)]


@pytest.mark.parametrize("seed", corpus("encryption_bytes"), ids=lambda p: p.name)
def test_encryption_seeds_through_the_codecs(seed):
    data = seed.read_bytes()
    assert EncryptionBase64.decode(EncryptionBase64.encode(data)) == data
    try:
        expected = base64.b64decode(data)
    except binascii.Error as error:
        with pytest.raises(binascii.Error, match=re.escape(str(error))):
            EncryptionBase64.decode(data)
    else:
        assert EncryptionBase64.decode(data) == expected
    try:
        EncryptionDesBase64.decode(data, "%^&57Qzk")
    except (binascii.Error, ValueError, IndexError):
        pass  # not Base64, not whole blocks, or no bytes at all: refused with the host's or library's error


@pytest.mark.parametrize("seed", corpus("compress_bytes"), ids=lambda p: p.name)
def test_compress_seeds_through_the_codecs(seed):
    data = seed.read_bytes()
    for codec, errors in ((SnappyCompress, snappy.UncompressError), (Lz4Compress, RuntimeError),
                          (GzipCompress, (gzip.BadGzipFile, EOFError, OSError))):
        try:
            out = codec.uncompress(data)
        except errors:
            continue
        assert isinstance(out, bytes) and len(out) <= 256 << 20


@pytest.mark.parametrize("seed", corpus("type_frame"), ids=lambda p: p.name)
def test_type_frame_seeds_through_decode(seed):
    data = seed.read_bytes()
    assert decode(data) == data[4 + int.from_bytes(data[:4], "little"):]
