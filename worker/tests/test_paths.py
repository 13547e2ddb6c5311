import pytest

from tunewick.paths import bare_name, checked_id, valid_id, version_file

GOOD = "0123456789abcdef0123456789abcdef"


@pytest.mark.parametrize("value, expected", [
    (GOOD, True),
    (GOOD.upper(), False),
    (GOOD[:-1], False),
    (GOOD + "0", False),
    (GOOD + "\n", False),
    ("01234567-89ab-cdef-0123-456789abcdef", False),
    ("../../../../etc/passwd/0123456789a", False),
    (None, False),
], ids=["id", "upper-case", "31", "33", "trailing-newline", "uuid-hyphens", "traversal", "none"])
def test_valid_id(value, expected):
    assert valid_id(value) is expected


@pytest.mark.parametrize("value, expected", [
    ("audio.f32", True),
    ("compute-" + GOOD + ".npz", True),
    ("", False), (".", False), ("..", False), ("../x", False), ("a/b", False), ("a\\b", False),
    ("x..y", False), ("/etc/passwd", False), ("a\0b", False), (3, False),
], ids=repr)
def test_bare_name(value, expected):
    assert bare_name(value) is expected


def test_paths_are_built_only_from_checked_parts(tmp_path):
    assert version_file(tmp_path, GOOD, "audio.f32") == tmp_path / GOOD / "audio.f32"
    with pytest.raises(ValueError, match="^Invalid song ID$"):
        version_file(tmp_path, "..", "audio.f32")
    with pytest.raises(ValueError, match="^Invalid file name$"):
        version_file(tmp_path, GOOD, "../" + GOOD + "/audio.f32")
    with pytest.raises(ValueError, match="^Invalid attempt ID$"):
        checked_id("x", "attempt")
