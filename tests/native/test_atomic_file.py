"""The shared whole-file replacement (qv::replace_file, and qv::replace_private_file alike) and what it refuses: a
symlink is written through to its target and stays a symlink; something that is not a regular file is never
replaced; no temporary file is left."""

import errno
import os
import socket
import stat

import pytest

import _qv_probe as probe


def names(folder):
    return sorted(p.name for p in folder.iterdir())


def test_a_new_and_an_existing_file_keep_their_content_whole(tmp_path):
    target = tmp_path / "result.pkl"
    probe.replace_file(bytes(target), b"first")
    target.chmod(0o640)
    probe.replace_file(bytes(target), b"second")
    assert target.read_bytes() == b"second" and stat.S_IMODE(target.stat().st_mode) == 0o640
    assert names(tmp_path) == ["result.pkl"]


@pytest.mark.parametrize("replace", [probe.replace_file, probe.replace_private_file])
@pytest.mark.parametrize("link", [
    "target.pkl",             # relative, beside the link
    "ABSOLUTE",               # an absolute path
    "sub/../target.pkl",      # through a folder and back
])
def test_a_symlink_is_written_through_to_its_target(tmp_path, link, replace):
    (tmp_path / "sub").mkdir()
    target = tmp_path / "target.pkl"
    target.write_bytes(b"old")
    target.chmod(0o600)
    path = tmp_path / "result.pkl"
    os.symlink(str(target) if link == "ABSOLUTE" else link, path)
    replace(bytes(path), b"new")
    assert path.is_symlink() and os.readlink(path) == (str(target) if link == "ABSOLUTE" else link)
    assert target.read_bytes() == b"new" and stat.S_IMODE(target.stat().st_mode) == 0o600
    assert probe.replacement_target(bytes(path)) == os.fsencode(tmp_path / link if link != "ABSOLUTE" else target)
    assert names(tmp_path) == ["result.pkl", "sub", "target.pkl"]


def test_a_chain_of_links_and_a_dangling_link(tmp_path):
    (tmp_path / "data").mkdir()
    os.symlink("data/final.pkl", tmp_path / "middle")
    os.symlink("middle", tmp_path / "result.pkl")
    probe.replace_file(bytes(tmp_path / "result.pkl"), b"through two links")  # the last link dangles: created
    assert (tmp_path / "data" / "final.pkl").read_bytes() == b"through two links"
    assert (tmp_path / "result.pkl").is_symlink() and (tmp_path / "middle").is_symlink()
    assert names(tmp_path / "data") == ["final.pkl"]


def test_a_link_loop_is_refused(tmp_path):
    os.symlink("b", tmp_path / "a")
    os.symlink("a", tmp_path / "b")
    with pytest.raises(OSError) as caught:
        probe.replace_file(bytes(tmp_path / "a"), b"x")
    assert caught.value.errno == errno.ELOOP and caught.value.filename == str(tmp_path / "a")
    assert names(tmp_path) == ["a", "b"]


def _fifo(folder):
    path = folder / "pipe"
    os.mkfifo(path)
    return path


def _socket(folder):
    path = folder / "sock"
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    server.close()
    return path


def _device(folder):
    """A character device like the system's null device, made in the test's own folder (as root only): a fault
    replaces this node, never the system's."""
    path = folder / "null"
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs root")
    return path


@pytest.mark.parametrize("make", [_fifo, _socket, _device], ids=["fifo", "socket", "device"])
@pytest.mark.parametrize("through_link", [False, True])
def test_something_not_a_regular_file_is_never_replaced(tmp_path, make, through_link):
    special = make(tmp_path)
    before = os.stat(special)
    path = special
    if through_link:
        path = tmp_path / "result.pkl"
        os.symlink(special, path)
    for call in (lambda: probe.replace_file(os.fsencode(path), b"x"),
                 lambda: probe.replace_private_file(os.fsencode(path), b"x"),
                 lambda: probe.replacement_target(os.fsencode(path))):
        with pytest.raises(FileExistsError, match="not a regular file") as caught:
            call()
        assert caught.value.filename == str(path)
    after = os.stat(special)
    assert (after.st_ino, after.st_mode, after.st_rdev) == (before.st_ino, before.st_mode, before.st_rdev)
    assert not [p for p in tmp_path.iterdir() if ".tmp" in p.name]
    if through_link:
        assert (tmp_path / "result.pkl").is_symlink()


def test_a_folder_is_refused_as_a_folder(tmp_path):
    (tmp_path / "result.pkl").mkdir()
    with pytest.raises(IsADirectoryError):
        probe.replace_file(bytes(tmp_path / "result.pkl"), b"x")
    assert names(tmp_path) == ["result.pkl"] and (tmp_path / "result.pkl").is_dir()


def test_a_missing_folder_is_the_systems_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        probe.replace_file(bytes(tmp_path / "no" / "result.pkl"), b"x")
    assert names(tmp_path) == []


# ---- membership ----------------------------------------------------------------------------------

class Loose(object):
    """Unhashable, and equal to the text it was made with."""
    __hash__ = None

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return other == self.text or (isinstance(other, Loose) and other.text == self.text)


NAN = float("nan")
ITEMS = ["a", "b", 1, 1.0, True, NAN, float("nan"), ["a"], ("t",), None, "zz", Loose("zz")]


@pytest.mark.parametrize("container", [
    ["a", 1, NAN, ["a"], ("t",)],
    ("b", True, None),
    ["x", Loose("zz")],            # an unhashable member equal to a hashable item
    [],
    {"a": 1, "zz": 2},             # a mapping answers by its keys
    {"a", 1},
    "abzz",                        # a text answers by substrings, as `in` does
], ids=["list", "tuple", "unhashable-member", "empty", "dict", "set", "text"])
def test_membership_answers_as_in_does(container):
    expected = []
    for item in ITEMS:
        try:
            expected.append(item in container)
        except TypeError:
            expected.append(TypeError)
    got = []
    for item in ITEMS:
        try:
            got.extend(probe.members(container, [item]))
        except TypeError:
            got.append(TypeError)
    assert got == expected
