"""Message codecs: identity, Base64, RSA + Base64, DES + Base64, and their table."""
import base64
import binascii

import pytest
from hypothesis import given, settings, strategies as st

from Crypto.Cipher import DES
from Crypto.PublicKey import RSA

from quorvel.mod.tradeapi.sdk.common import encryption
from quorvel.mod.tradeapi.sdk.common.encryption import (
    EncryptionBase64, EncryptionDesBase64, EncryptionNormal, EncryptionRsaBase64, encryption_factory,
    support_encryption)
from quorvel.mod.tradeapi.sdk.common.enums import EncryptionType

KEY = "%^&57Qzk"


@pytest.fixture(autouse=True)
def empty_key_stores():
    """Each test sees the caches as a fresh process has them."""
    saved = dict(EncryptionRsaBase64.key_store), dict(EncryptionDesBase64.key_store)
    EncryptionRsaBase64.key_store.clear()
    EncryptionDesBase64.key_store.clear()
    yield
    EncryptionRsaBase64.key_store.clear()
    EncryptionRsaBase64.key_store.update(saved[0])
    EncryptionDesBase64.key_store.clear()
    EncryptionDesBase64.key_store.update(saved[1])


def des_block(plain8, key=KEY):
    return DES.new(key.encode(), DES.MODE_ECB).encrypt(plain8)


# ---- table and factory ----------------------------------------------------------

def test_table_maps_each_member_to_its_codec_class_in_order():
    assert list(support_encryption.items()) == [
        (EncryptionType.Normal, EncryptionNormal), (EncryptionType.Base64, EncryptionBase64),
        (EncryptionType.RsaBase64, EncryptionRsaBase64), (EncryptionType.DesBase64, EncryptionDesBase64)]


@pytest.mark.parametrize("member", list(EncryptionType))
def test_factory_returns_the_same_class_every_time(member):
    assert encryption_factory(member) is support_encryption[member]
    assert encryption_factory(encryption_type=member) is encryption_factory(member)


@pytest.mark.parametrize("value", [None, 3, "DesBase64", EncryptionType.DesBase64.value])
def test_factory_refuses_anything_but_a_member_with_key_error(value):
    with pytest.raises(KeyError) as raised:
        encryption_factory(value)
    assert raised.value.args == (value,)


def test_import_fails_without_the_enumerations(run_python):
    result = run_python(
        "import sys\n"
        "sys.modules['quorvel.mod.tradeapi.sdk.common.enums'] = None\n"
        "try:\n"
        "    import quorvel.mod.tradeapi.sdk.common.encryption\n"
        "except ImportError as e:\n"
        "    print('refused', type(e).__name__)\n")
    assert result.stdout.strip() == "refused ModuleNotFoundError"


# ---- identity -----------------------------------------------------------------------

@pytest.mark.parametrize("operation", ["encode", "decode"])
@pytest.mark.parametrize("extra", [(), ("key",), (1, 2, 3)])
@pytest.mark.parametrize("value", [None, b"\x00\xff", "text", [1, 2], object()])
def test_identity_returns_the_very_object_whatever_follows(operation, extra, value):
    assert getattr(EncryptionNormal, operation)(value, *extra) is value
    assert getattr(EncryptionNormal(), operation)(value, *extra) is value


@pytest.mark.parametrize("codec", [EncryptionNormal, EncryptionBase64])
def test_value_operations_bind_s_as_a_def_with_star_args_does(codec):
    assert codec.decode(s=b"QUJD") in (b"QUJD", b"ABC")
    with pytest.raises(TypeError, match=r"encode\(\) missing 1 required positional argument: 's'"):
        codec.encode()
    with pytest.raises(TypeError, match="got multiple values for argument 's'"):
        codec.encode(b"a", s=b"b")
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'key'"):
        codec.encode(b"a", key=b"b")


# ---- Base64 ---------------------------------------------------------------------------

@pytest.mark.parametrize("value", [b"", b"f", b"fo", b"foo", b"foob", bytes(range(256)), bytearray(b"\xfb\xff"),
                                   memoryview(b"any bytes")])
def test_base64_encode_is_the_standard_alphabet_with_padding(value):
    assert EncryptionBase64.encode(value, "ignored") == base64.b64encode(value)


def test_base64_encode_refuses_text():
    with pytest.raises(TypeError, match="a bytes-like object is required, not 'str'"):
        EncryptionBase64.encode("text")


@pytest.mark.parametrize("text", ["", "Zm9vYg==", "+/+/", "Zm 9v\nYg==", "Zm9v!Yg=="])
def test_base64_decode_reads_text_and_bytes_alike(text):
    assert EncryptionBase64.decode(text) == EncryptionBase64.decode(text.encode()) == base64.b64decode(text)


@pytest.mark.parametrize("value, error, message", [
    ("Zm9vY", binascii.Error, r"number of data characters \(5\) cannot be 1 more than a multiple of 4"),
    ("Zm9vYg", binascii.Error, "Incorrect padding"),
    ("Zm9vYg=", binascii.Error, "Incorrect padding"),
    ("Zm9v\u00e9", ValueError, "string argument should contain only ASCII characters"),
    (12, TypeError, "argument should be a bytes-like object or ASCII string, not 'int'"),
])
def test_base64_decode_errors_are_the_hosts(value, error, message):
    with pytest.raises(error, match=message):
        EncryptionBase64.decode(value)


@settings(max_examples=400)
@given(st.text(alphabet="ABCDabcd0189+/=\n !-_\x00\x7f", max_size=40))
def test_base64_decode_matches_the_hosts_lenient_decoder(text):
    try:
        expected = base64.b64decode(text)
    except binascii.Error as error:
        with pytest.raises(binascii.Error) as raised:
            EncryptionBase64.decode(text)
        assert str(raised.value) == str(error)
    else:
        assert EncryptionBase64.decode(text) == expected


# ---- DES --------------------------------------------------------------------------------

@pytest.mark.parametrize("size, cipher_bytes, text_chars", [
    (0, 8, 12), (1, 8, 12), (7, 8, 12), (8, 16, 24), (15, 16, 24), (16, 24, 32)])
def test_des_encode_lengths(size, cipher_bytes, text_chars):
    code = bytes(range(1, size + 1))
    encoded = EncryptionDesBase64.encode(code, KEY)
    assert isinstance(encoded, bytes) and len(encoded) == text_chars
    raw = base64.b64decode(encoded)
    assert len(raw) == cipher_bytes
    pad = cipher_bytes - size
    # Each block on its own under the key, PKCS#5 padding.
    assert DES.new(KEY.encode(), DES.MODE_ECB).decrypt(raw) == code + bytes([pad]) * pad


@settings(max_examples=150)
@given(st.binary(max_size=64))
def test_des_round_trip(code):
    assert EncryptionDesBase64.decode(EncryptionDesBase64.encode(code, KEY), KEY) == code


def test_des_round_trip_of_a_bytearray_and_text_form_of_the_cipher_text():
    encoded = EncryptionDesBase64.encode(bytearray(b"auth code"), KEY)
    assert EncryptionDesBase64.decode(encoded.decode(), KEY) == b"auth code"


@pytest.mark.parametrize("code", [None, "", b"", 0, False])
def test_des_decode_hands_back_a_false_code_without_touching_the_key(code):
    assert EncryptionDesBase64.decode(code, "not eight bytes") is code
    assert EncryptionDesBase64.key_store == {}


@pytest.mark.parametrize("last_byte, kept", [(0, b""), (16, b""), (200, b""), (15, b"A"), (3, b"ABCDEFGHIJKLM"),
                                             (1, b"ABCDEFGHIJKLMNO")])
def test_des_decode_strips_padding_from_the_last_byte_alone(last_byte, kept):
    # The padding is read as the gateway has always read it: the bytes dropped
    # are not compared with the count, and a count out of range keeps nothing.
    plain = b"ABCDEFGHIJKLMNO" + bytes([last_byte])
    encoded = base64.b64encode(des_block(plain[:8]) + des_block(plain[8:]))
    assert EncryptionDesBase64.decode(encoded, KEY) == kept


@pytest.mark.parametrize("operation, code", [("encode", b"x"), ("decode", b"AAAAAAAAAAA=")])
def test_des_key_of_wrong_length_raises_and_caches_nothing(operation, code):
    with pytest.raises(ValueError, match="Incorrect DES key length"):
        getattr(EncryptionDesBase64, operation)(code, "seven77")
    assert EncryptionDesBase64.key_store == {}


def test_des_cipher_is_built_once_per_key_text():
    EncryptionDesBase64.encode(b"a", KEY)
    cipher = EncryptionDesBase64.key_store[KEY]
    EncryptionDesBase64.decode(EncryptionDesBase64.encode(b"b", KEY), KEY)
    EncryptionDesBase64.encode(b"c", "12345678")
    assert list(EncryptionDesBase64.key_store) == [KEY, "12345678"]
    assert EncryptionDesBase64.key_store[KEY] is cipher


@pytest.mark.parametrize("code, message", [
    ("text", r'can only concatenate str \(not "bytes"\) to str'),
    (None, r"unsupported operand type\(s\) for \+: 'NoneType' and 'bytes'"),
])
def test_des_encode_of_what_is_not_bytes_fails_after_caching_the_cipher(code, message):
    with pytest.raises(TypeError, match=message):
        EncryptionDesBase64.encode(code, KEY)
    assert list(EncryptionDesBase64.key_store) == [KEY]


@pytest.mark.parametrize("code, error", [
    (base64.b64encode(b"1234567"), ValueError),   # not a whole number of blocks
    ("====", IndexError),                         # true, yet decodes to no bytes: no last byte to read
    ("Zm9vY", binascii.Error),
])
def test_des_decode_failures(code, error):
    with pytest.raises(error):
        EncryptionDesBase64.decode(code, KEY)


def test_des_operations_take_exactly_code_and_token():
    assert EncryptionDesBase64.decode(code=EncryptionDesBase64.encode(token=KEY, code=b"x"), token=KEY) == b"x"
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        EncryptionDesBase64.encode(b"x", KEY, None)


# ---- RSA ----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def key_pair():
    key = RSA.generate(1024)
    return key.publickey().export_key().decode(), key.export_key().decode(), key


@pytest.fixture(scope="module")
def other_key_pair():
    key = RSA.generate(1024)
    return key.publickey().export_key().decode(), key.export_key().decode(), key


def test_rsa_encodings_differ_and_both_decode(key_pair):
    public, private, _ = key_pair
    first = EncryptionRsaBase64.encode(b"secret", public)
    second = EncryptionRsaBase64.encode(b"secret", public)
    assert first != second
    assert len(base64.b64decode(first)) == 128
    assert EncryptionRsaBase64.decode(first, private) == EncryptionRsaBase64.decode(second, private) == b"secret"
    assert EncryptionRsaBase64.decode(first.decode(), private) == b"secret"


@pytest.mark.parametrize("size, fits", [(0, True), (117, True), (118, False)])
def test_rsa_encodes_one_block_of_at_most_k_minus_11_bytes(key_pair, size, fits):
    public, private, _ = key_pair
    data = b"\x01" * size
    if fits:
        assert EncryptionRsaBase64.decode(EncryptionRsaBase64.encode(data, public), private) == data
    else:
        with pytest.raises(ValueError):
            EncryptionRsaBase64.encode(data, public)


def test_rsa_block_with_bad_padding_decodes_to_the_text_error(key_pair):
    # Kept as the gateway expects it: a failed padding check is the text
    # "ERROR", not an exception. The block is made with padding type 1.
    _, private, key = key_pair
    block = b"\x00\x01" + b"\xff" * (128 - 3 - 7) + b"\x00" + b"payload"
    cipher = pow(int.from_bytes(block, "big"), key.e, key.n).to_bytes(128, "big")
    assert EncryptionRsaBase64.decode(base64.b64encode(cipher), private) == "ERROR"


def test_rsa_ciphertext_of_another_key_pair_decodes_to_error(key_pair, other_key_pair):
    public, _, _ = other_key_pair
    _, private, key = key_pair
    encoded = EncryptionRsaBase64.encode(b"for the other pair", public)
    cipher = int.from_bytes(base64.b64decode(encoded), "big")
    if cipher >= key.n:
        # Larger than this modulus: the cipher library refuses it.
        with pytest.raises(ValueError):
            EncryptionRsaBase64.decode(encoded, private)
        return
    block = pow(cipher, key.d, key.n).to_bytes(128, "big")
    # Unless the block happens to carry valid padding, it is refused as "ERROR".
    valid = block[:2] == b"\x00\x02" and b"\x00" in block[10:] and b"\x00" not in block[2:10]
    expected = block[block.index(b"\x00", 10) + 1:] if valid else "ERROR"
    assert EncryptionRsaBase64.decode(encoded, private) == expected


def test_rsa_ciphertext_of_wrong_length_raises(key_pair):
    _, private, _ = key_pair
    with pytest.raises(ValueError):
        EncryptionRsaBase64.decode(base64.b64encode(b"\x01" * 64), private)


def test_rsa_decode_with_a_public_key_raises(key_pair):
    public, _, _ = key_pair
    with pytest.raises(TypeError):
        EncryptionRsaBase64.decode(EncryptionRsaBase64.encode(b"x", public), public)


def test_rsa_key_store_is_shared_by_both_operations_and_keyed_by_the_text_given(key_pair, other_key_pair):
    public, private, _ = key_pair
    EncryptionRsaBase64.decode(EncryptionRsaBase64.encode(b"x", public), private)
    EncryptionRsaBase64.encode(b"x", public.replace("\n", "\r\n"))
    EncryptionRsaBase64.encode(b"x", public.encode())
    assert list(EncryptionRsaBase64.key_store) == [public, private, public.replace("\n", "\r\n"), public.encode()]
    cached = EncryptionRsaBase64.key_store[public]
    EncryptionRsaBase64.encode(b"y", public)
    assert EncryptionRsaBase64.key_store[public] is cached


def test_rsa_key_that_cannot_be_imported_leaves_the_store_unchanged():
    with pytest.raises(ValueError):
        EncryptionRsaBase64.encode(b"x", "not a key")
    assert EncryptionRsaBase64.key_store == {}


def test_ciphers_come_from_the_module_globals_at_each_call(monkeypatch):
    built = []

    class RecordingDes:
        MODE_ECB = DES.MODE_ECB

        @staticmethod
        def new(key, mode):
            built.append(key)
            return DES.new(key, mode)

    monkeypatch.setattr(encryption, "DES", RecordingDes)
    EncryptionDesBase64.encode(b"x", "12345678")
    assert built == [b"12345678"]
