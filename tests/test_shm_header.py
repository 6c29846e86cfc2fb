import warnings

import pytest

import velmora_py as v

FIELDS = ["magic", "version", "heartbeat_ns", "writer_pid"]


def test_has_no_constructor():
    with pytest.raises(TypeError):
        v.ShmHeader()
    with pytest.raises(TypeError):
        v.ShmHeader(0x53484D48, 0, 0, 0)

    class Sub(v.ShmHeader):
        pass

    with pytest.raises(TypeError):
        Sub()


def test_fields_are_read_only_properties():
    for field in FIELDS:
        prop = v.ShmHeader.__dict__[field]
        assert isinstance(prop, property)
        assert prop.fset is None and prop.fdel is None
    members = {k for k in vars(v.ShmHeader) if not k.startswith("__")}
    assert members == set(FIELDS)


def test_uninitialised_instance_is_refused_everywhere():
    # The only way to get an instance from Python bypasses the missing constructor;
    # nothing may read or accept such an object.
    header = v.ShmHeader.__new__(v.ShmHeader)
    with pytest.raises(AttributeError):
        header.magic = 1
    with pytest.raises(AttributeError):
        header.other = 1
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(TypeError):
            _ = header.magic
        with pytest.raises(TypeError):
            v.is_writer_alive(header)


@pytest.mark.parametrize("make_bad", [lambda: None, object, lambda: 0, v.StampedF64])
def test_is_writer_alive_needs_a_header(make_bad):
    bad = make_bad()
    with pytest.raises(TypeError):
        v.is_writer_alive(bad)
    with pytest.raises(TypeError):
        v.is_writer_alive(header=bad, max_stale_ns=0)


def test_is_writer_alive_signature():
    ((signature, doc, defaults),) = v.is_writer_alive.__nb_signature__
    assert signature.startswith("def is_writer_alive(header: velmora_py.ShmHeader, ")
    assert signature.endswith("max_stale_ns: int = \\0) -> bool")
    assert doc is None
    assert defaults == (0,)
