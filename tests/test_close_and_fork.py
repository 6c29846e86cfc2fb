"""close(), `with` and `name` of every class that holds a segment name, and what an
object inherited through fork() does in the child."""

import threading
import time

import pytest

import velmora_py as v
from childproc import run

# class, and calls that touch the segment (each must refuse a closed object)
HOLDERS = {
    "SeqlockWriterF64": ["store(1.0)"],
    "SeqlockReaderF64": ["load()", "sequence()", "wait(timeout=0)"],
    "SeqlockWriterStampedF64": ["store(v.StampedF64())"],
    "SeqlockReaderStampedF64": ["load()", "sequence()", "wait(timeout=0)"],
    "CyclicBufferWriterStampedF64": ["insert(v.StampedF64())", "total_writes()"],
    "CyclicBufferReaderStampedF64": [
        "get_latest()", "get(0)", "try_get(0)", "try_get(0, 2**32 - 1)", "available()",
        "total_writes()", "wait(timeout=0)", "read_since(0)",
    ],
    "TimeSeriesStampedF64": [
        "find_closest(5)", "find_interpolation_pair(5)", "get_latest_if_fresh(0)", "get_latest()",
        "available()", "total_writes()", "wait(timeout=0)", "read_since(0)",
    ],
}
CASES = [(cls, call) for cls, calls in HOLDERS.items() for call in calls]


@pytest.mark.parametrize("cls, call", CASES)
def test_a_closed_object_refuses_every_call(shm_name, cls, call):
    obj = getattr(v, cls)(shm_name)
    eval(f"obj.{call}")
    obj.close()
    obj.close()  # idempotent
    assert obj.name == shm_name
    with pytest.raises(RuntimeError, match=f"/dev/shm/{shm_name} is closed"):
        eval(f"obj.{call}")


@pytest.mark.parametrize("cls", list(HOLDERS))
def test_with_closes_and_the_last_one_out_removes_the_name(shm_name, cls):
    with getattr(v, cls)(shm_name) as obj:
        assert obj.name == shm_name
        assert v.shm_exists(shm_name)
    assert not v.shm_exists(shm_name)
    with pytest.raises(RuntimeError, match="closed"):
        eval(f"obj.{HOLDERS[cls][0]}")
    with pytest.raises(AttributeError):
        obj.name = "other"


@pytest.mark.parametrize("cls", ["SeqlockReaderF64", "CyclicBufferReaderStampedF64", "TimeSeriesStampedF64"])
def test_close_ends_a_wait_in_another_thread(shm_name, cls):
    reader = getattr(v, cls)(shm_name)
    outcome = []

    def waiter():
        try:
            outcome.append(reader.wait())
        except RuntimeError as e:
            outcome.append(str(e))

    thread = threading.Thread(target=waiter)
    thread.start()
    time.sleep(0.1)
    reader.close()
    thread.join(10)
    assert not thread.is_alive()
    assert outcome and "closed" in outcome[0]


def test_close_ends_a_long_try_get_in_another_thread(shm_name):
    import mmap
    import struct

    writer = v.CyclicBufferWriterStampedF64(shm_name)
    writer.insert(v.StampedF64())
    with open(f"/dev/shm/{shm_name}", "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
        struct.pack_into("<I", m, 8, 1)  # slot 0 left odd, as by a writer killed mid-insert
    reader = v.CyclicBufferReaderStampedF64(shm_name)
    outcome = []

    def spin():
        try:
            outcome.append(reader.try_get(0, 2**32 - 1))
        except RuntimeError as e:
            outcome.append(str(e))

    thread = threading.Thread(target=spin)
    thread.start()
    time.sleep(0.2)
    reader.close()
    thread.join(10)
    assert not thread.is_alive() and "closed" in outcome[0]


FORKED = """
import os, sys, velmora_py as v
name = sys.argv[1]
objects = {cls: getattr(v, cls)(name + "_" + cls) for cls in %r}
calls = %r
pid = os.fork()
if pid == 0:
    refused = 0
    for cls, obj in objects.items():
        for call in calls[cls]:
            try:
                eval("obj." + call)
            except RuntimeError as e:
                refused += "parent" in str(e) and "construct" in str(e)
    fresh = v.SeqlockReaderF64(name + "_SeqlockReaderF64")  # the child's own works
    fresh.load()
    del fresh, objects
    os._exit(0 if refused == sum(map(len, calls.values())) else 1)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
print(all(v.shm_exists(name + "_" + cls) for cls in objects))
objects["SeqlockWriterF64"].store(2.5)
print(objects["SeqlockReaderF64"].load())
"""


def test_objects_inherited_through_fork_refuse_use_and_keep_the_parents_names(shm_name):
    out = run(FORKED % (list(HOLDERS), HOLDERS), shm_name, timeout=60)
    child_exit, names_kept, value = out.split()
    assert child_exit == "0", "the child could use an object of its parent"
    assert names_kept == "True", "the child's exit removed a name its parent still uses"
    assert value == "0.0" or value == "2.5"
