import ctypes
import ctypes.util
import os

import pytest

import velmora_py as v

SHM_DIR = "/dev/shm"


def entry(name):
    return os.path.join(SHM_DIR, name)


def test_segment_lifecycle_through_the_directory(shm_name):
    writer = v.SeqlockWriterF64(shm_name)
    assert v.shm_exists(shm_name)
    assert v.shm_exists(name=shm_name)
    assert shm_name in v.shm_list(shm_name[:2])
    assert shm_name in v.shm_list(prefix=shm_name)

    assert v.shm_remove(shm_name) is True
    assert v.shm_exists(shm_name) is False
    assert not os.path.exists(entry(shm_name))
    assert shm_name not in v.shm_list(shm_name)
    assert v.shm_remove(name=shm_name) is False

    # The writer keeps its mapping; only the name is gone.
    writer.store(2.5)
    del writer
    assert v.shm_remove(shm_name) is False


def test_leading_slashes_name_the_same_entry(shm_name):
    open(entry(shm_name), "w").close()
    assert v.shm_exists("/" + shm_name)
    assert v.shm_exists("//" + shm_name)
    assert v.shm_remove("/" + shm_name)
    assert not os.path.exists(entry(shm_name))
    assert not v.shm_exists("/" + shm_name)


REFUSED = ["", "/", "//", ".", "..", "/.", "/..", "a/b", "a/", "./x"]


@pytest.mark.parametrize("name", REFUSED)
def test_refused_names_answer_false(name):
    assert v.shm_exists(name) is False
    assert v.shm_remove(name) is False


def test_refused_names_touch_nothing(shm_name, tmp_path):
    open(entry(shm_name), "w").close()
    # Each of these would reach the existing file if the name were used as a path.
    for name in (
        f"../shm/{shm_name}",
        f"/../shm/{shm_name}",
        f"./{shm_name}",
        f"{shm_name}\0",
        f"{shm_name}\0trailing",
    ):
        assert v.shm_exists(name) is False, name
        assert v.shm_remove(name) is False, name
        assert os.path.exists(entry(shm_name)), name

    # Nor may a name climb out of the directory to a file elsewhere.
    outside = tmp_path / "outside"
    outside.write_text("keep")
    rel = os.path.relpath(outside, SHM_DIR)
    assert v.shm_exists(rel) is False
    assert v.shm_remove(rel) is False
    assert outside.read_text() == "keep"


def test_directory_entry_exists_but_is_not_removed(shm_name):
    path = entry(shm_name + "_dir")
    os.mkdir(path)
    try:
        assert v.shm_exists(shm_name + "_dir")
        assert v.shm_remove(shm_name + "_dir") is False
        assert os.path.isdir(path)
        assert v.shm_list(shm_name) == [shm_name + "_dir"]
    finally:
        os.rmdir(path)


def test_list_selects_by_prefix(shm_name):
    names = [shm_name, shm_name + "_a", shm_name + "_b"]
    for n in names:
        open(entry(n), "w").close()
    open(entry(shm_name.upper()), "w").close()
    try:
        assert sorted(v.shm_list(shm_name)) == sorted(names)
        assert v.shm_list(shm_name + "_a") == [shm_name + "_a"]
        assert v.shm_list(shm_name.upper()) == [shm_name.upper()]
        assert v.shm_list(shm_name + "_c") == []
        assert v.shm_list("x" * 300) == []

        everything = v.shm_list()
        assert set(names) <= set(everything)
        assert "." not in everything and ".." not in everything
        assert "." not in v.shm_list(".")
        assert v.shm_list(shm_name + "\0") == []
    finally:
        os.unlink(entry(shm_name.upper()))


def test_sem_prefix_lists_named_semaphores(shm_name):
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    libc.sem_open.restype = ctypes.c_void_p
    libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
    libc.sem_close.argtypes = [ctypes.c_void_p]
    libc.sem_unlink.argtypes = [ctypes.c_char_p]
    sem_name = ("/" + shm_name).encode()
    sem = libc.sem_open(sem_name, os.O_CREAT, 0o600, 0)
    assert sem not in (None, ctypes.c_void_p(-1).value), os.strerror(ctypes.get_errno())
    try:
        assert "sem." + shm_name in v.shm_list("sem.")
        assert v.shm_list("sem." + shm_name) == ["sem." + shm_name]
        assert v.shm_list(shm_name) == []
        assert not v.shm_exists("sem." + shm_name)  # not a segment name
    finally:
        libc.sem_close(sem)
        libc.sem_unlink(sem_name)


def test_non_utf8_entry_raises_unicode_decode_error(shm_name):
    raw = os.fsencode(entry(shm_name)) + b"_\xff\xfe"
    open(raw, "w").close()
    try:
        with pytest.raises(UnicodeDecodeError):
            v.shm_list(shm_name)
        # A prefix that excludes the entry lists normally.
        assert v.shm_list(shm_name + "_ok") == []
    finally:
        os.unlink(raw)


@pytest.mark.parametrize("bad", [b"name", None, 5])
def test_non_str_arguments_raise_type_error(bad):
    with pytest.raises(TypeError):
        v.shm_exists(bad)
    with pytest.raises(TypeError):
        v.shm_remove(bad)
    with pytest.raises(TypeError):
        v.shm_list(bad)


def test_signatures():
    assert v.shm_exists.__nb_signature__[0][:2] == ("def shm_exists(name: str) -> bool", None)
    assert v.shm_remove.__nb_signature__[0][:2] == ("def shm_remove(name: str) -> bool", None)
    assert v.shm_list.__doc__ == "shm_list(prefix: str = '') -> list[str]"
    assert v.shm_list.__nb_signature__[0][1] is None
