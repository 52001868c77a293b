"""Files and folders kept their owner's alone: qv::replace_private_file writes a file 0600 whatever the umask or the
mode it had, and qv::restrict_to_owner takes the group's and others' bits off what this user owns in a folder."""
import os
import stat

import pytest

import _qv_probe as probe


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture(params=[0o000, 0o022, 0o077], ids=lambda mask: "umask-%03o" % mask)
def umask(request):
    previous = os.umask(request.param)
    yield request.param
    os.umask(previous)


@pytest.mark.parametrize("before", [None, 0o644, 0o666, 0o400])
def test_a_private_file_ends_0600_whatever_the_umask_and_its_mode_before(tmp_path, umask, before):
    path = tmp_path / "auth"
    if before is not None:
        path.write_bytes(b"old")
        path.chmod(before)
    probe.replace_private_file(bytes(path), b"token")
    assert path.read_bytes() == b"token" and mode(path) == 0o600
    assert os.listdir(tmp_path) == ["auth"]


def test_a_plain_replacement_still_follows_the_umask(tmp_path, umask):
    probe.replace_file(bytes(tmp_path / "settings"), b"x")
    assert mode(tmp_path / "settings") == 0o666 & ~umask


# (relative path, kind, mode before, mode after) of a run folder an older version made readable by others
TREE = [
    ("", "folder", 0o755, 0o700),
    ("trade_logs", "file", 0o644, 0o600),
    ("__attrs__", "file", 0o666, 0o600),
    ("script", "file", 0o755, 0o700),      # only the group's and others' bits go
    ("portfolio", "file", 0o600, 0o600),   # already private: untouched
    ("readonly", "file", 0o444, 0o400),
    (".step", "folder", 0o777, 0o700),
    (".step/broker", "file", 0o640, 0o600),
    (".step/deeper", "folder", 0o750, 0o700),
    (".step/deeper/inner", "file", 0o604, 0o600),
]


def make_tree(root):
    for relative, kind, _, _ in TREE[1:]:
        path = root / relative
        if kind == "folder":
            path.mkdir()
        else:
            path.write_bytes(b"x")
    for relative, _, before, _ in sorted(TREE, key=lambda row: -row[0].count("/")):
        os.chmod(root / relative if relative else root, before)


def test_restricting_a_folder_takes_the_group_and_others_bits_off_everything_in_it(tmp_path):
    root = tmp_path / "run"
    root.mkdir()
    make_tree(root)
    outside = tmp_path / "outside"
    outside.write_bytes(b"shared")
    outside.chmod(0o644)
    os.symlink(outside, root / "link")        # a link is not followed: what it names stays as it was
    probe.restrict_to_owner(bytes(root))
    assert {relative: mode(root / relative if relative else root) for relative, *_ in TREE} == \
        {relative: after for relative, _, _, after in TREE}
    assert mode(outside) == 0o644 and (root / "link").is_symlink()
    probe.restrict_to_owner(bytes(root))      # done again: nothing more changes
    assert mode(root) == 0o700


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_what_another_user_owns_is_left_as_it_is(tmp_path):
    root = tmp_path / "run"
    root.mkdir(mode=0o755)
    root.chmod(0o755)
    theirs = root / "theirs"
    theirs.write_bytes(b"x")
    theirs.chmod(0o644)
    mine = root / "mine"
    mine.write_bytes(b"x")
    mine.chmod(0o644)
    os.chown(theirs, 65534, 65534)
    probe.restrict_to_owner(bytes(root))
    assert (mode(root), mode(theirs), mode(mine)) == (0o700, 0o644, 0o600)
    # a folder of another user's is left with all it holds
    os.chown(root, 65534, 65534)
    root.chmod(0o755)
    mine.chmod(0o644)
    probe.restrict_to_owner(bytes(root))
    assert (mode(root), mode(mine)) == (0o755, 0o644)


def test_restricting_a_missing_folder_is_the_systems_error(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        probe.restrict_to_owner(bytes(tmp_path / "missing"))
    assert caught.value.filename == str(tmp_path / "missing")
