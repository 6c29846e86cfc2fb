"""close(), `with` and `name` of every class that holds a segment name, and what an
object inherited through fork() does in the child."""

import platform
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
        "get_latest()",
        "get(0)",
        "try_get(0)",
        "try_get(0, 2**32 - 1)",
        "available()",
        "total_writes()",
        "wait(timeout=0)",
        "read_since(0)",
    ],
    "TimeSeriesStampedF64": [
        "find_closest(5)",
        "find_interpolation_pair(5)",
        "get_latest_if_fresh(0)",
        "get_latest()",
        "available()",
        "total_writes()",
        "wait(timeout=0)",
        "read_since(0)",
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


FUTEX_SYSCALL = {"x86_64": 202, "aarch64": 98}[platform.machine()]


def sleeping_on_the_segment(thread: threading.Thread, name: str) -> bool:
    """True while `thread` sleeps in a futex call on a word inside the mapping of
    /dev/shm/NAME, which is where a reader's wait sleeps (as /proc reports it)."""
    with open(f"/proc/self/task/{thread.native_id}/syscall") as f:
        call = f.read().split()
    if not call or call[0] != str(FUTEX_SYSCALL):
        return False
    address = int(call[1], 16)
    with open("/proc/self/maps") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 6 and fields[5] == f"/dev/shm/{name}":
                start, end = (int(x, 16) for x in fields[0].split("-"))
                if start <= address < end:
                    return True
    return False


def close_once_asleep(reader, name: str, outcome: list) -> None:
    """Starts reader.wait() in a thread, proves that it sleeps in the wait, closes the
    reader from this thread and returns when the waiting thread has ended."""

    def waiter():
        try:
            outcome.append(reader.wait())
        except RuntimeError as e:
            outcome.append(str(e))

    thread = threading.Thread(target=waiter, daemon=True)
    thread.start()
    deadline = time.monotonic() + 10
    try:
        while not sleeping_on_the_segment(thread, name):
            assert thread.is_alive() and time.monotonic() < deadline, f"the wait never slept: {outcome}"
            time.sleep(0.001)
    finally:
        reader.close()
    thread.join(10)
    assert not thread.is_alive()


@pytest.mark.parametrize("cls", ["SeqlockReaderF64", "CyclicBufferReaderStampedF64", "TimeSeriesStampedF64"])
def test_close_ends_a_wait_in_another_thread(shm_name, cls):
    outcome = []
    close_once_asleep(getattr(v, cls)(shm_name), shm_name, outcome)
    assert outcome == [f"shared memory segment /dev/shm/{shm_name} was closed while in use"]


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


# The typed channels: how to open each, what must exist first (a writer for a reader),
# and calls that touch the segment.
import gc  # noqa: E402

import numpy as np  # noqa: E402

import pixelswap as p  # noqa: E402

from childproc import finish, read_line, spawn  # noqa: E402

RING_SHAPE = (8, 8)
TYPED = {
    "RecordWriter": (lambda n: v.RecordWriter(n, "<f8"), None, ["store(1.0)", "header()"]),
    "RecordReader": (
        lambda n: v.RecordReader(n),
        lambda n: v.RecordWriter(n, "<f8"),
        ["load()", "load(out=np.zeros((), '<f8'))", "sequence()", "wait(timeout=0)", "header()"],
    ),
    "RecordStreamWriter": (
        lambda n: v.RecordStreamWriter(n, "<f8", capacity=4),
        None,
        ["insert(1.0)", "total_writes()", "header()"],
    ),
    "RecordStreamReader": (
        lambda n: v.RecordStreamReader(n),
        lambda n: v.RecordStreamWriter(n, "<f8", capacity=4),
        ["get_latest()", "read_since(0)", "available()", "total_writes()", "wait(timeout=0)", "header()"],
    ),
    "FrameRingWriter": (
        lambda n: p.FrameRingWriter(n, "u1", RING_SHAPE),
        None,
        ["write(np.zeros(RING_SHAPE, 'u1'))", "published()", "header()", "borrow().abandon()"],
    ),
    "FrameRingReader": (
        lambda n: p.FrameRingReader(n),
        lambda n: p.FrameRingWriter(n, "u1", RING_SHAPE),
        ["latest()", "next()", "published()", "position()", "leased_slots()", "wait(timeout=0)", "header()"],
    ),
}
TYPED_CASES = [(cls, call) for cls, (_, _, calls) in TYPED.items() for call in calls]
TYPED_READERS = [cls for cls, (_, peer, _) in TYPED.items() if peer is not None]


def open_typed(name, cls):
    """The object and, for a reader, the writer that made its name (kept open)."""
    make, make_peer, _ = TYPED[cls]
    peer = make_peer(name) if make_peer else None
    return make(name), peer


@pytest.mark.parametrize("cls, call", TYPED_CASES)
def test_a_closed_typed_channel_refuses_every_call(shm_name, cls, call):
    obj, peer = open_typed(shm_name, cls)
    eval(f"obj.{call}")
    obj.close()
    obj.close()  # idempotent
    assert obj.name == shm_name
    with pytest.raises(RuntimeError, match=f"/dev/shm/{shm_name} is closed"):
        eval(f"obj.{call}")


@pytest.mark.parametrize("cls", list(TYPED))
def test_typed_channels_close_with_with_and_the_last_one_out_removes_the_name(shm_name, cls):
    obj, peer = open_typed(shm_name, cls)
    with obj as entered:
        assert entered is obj and obj.name == shm_name
    with pytest.raises(RuntimeError, match="closed"):
        eval(f"obj.{TYPED[cls][2][0]}")
    with pytest.raises(AttributeError):
        obj.name = "other"
    # A reader's writer still has the name: closing the reader must leave it.
    assert v.shm_exists(shm_name) == (peer is not None)
    if peer is not None:
        peer.close()
    assert not v.shm_exists(shm_name)


@pytest.mark.parametrize("cls", TYPED_READERS)
def test_close_ends_a_typed_wait_in_another_thread(shm_name, cls):
    reader, writer = open_typed(shm_name, cls)
    outcome = []
    close_once_asleep(reader, shm_name, outcome)
    assert len(outcome) == 1 and "closed" in outcome[0], outcome
    writer.close()
    assert not v.shm_exists(shm_name)


def test_close_ends_an_async_record_wait(shm_name):
    import asyncio

    writer = v.RecordWriter(shm_name, "<f8")
    reader = v.RecordReader(shm_name)

    async def main():
        waiting = asyncio.ensure_future(reader.wait_async())
        await asyncio.sleep(0.1)
        reader.close()
        with pytest.raises(RuntimeError, match="closed"):
            await asyncio.wait_for(waiting, 10)

    asyncio.run(main())
    writer.close()


def test_a_ring_reader_closed_while_leasing_keeps_its_frames(shm_name):
    writer = p.FrameRingWriter(shm_name, "u1", RING_SHAPE, slot_count=3)
    reader = p.FrameRingReader(shm_name)
    writer.write(np.full(RING_SHAPE, 7, "u1"))
    lease = reader.latest()
    pixels = lease.array
    reader.close()
    with pytest.raises(RuntimeError, match="is closed"):
        reader.latest()
    # The lease still pins its slot and its memory: the writer cycles the other slots.
    for k in range(10):
        writer.write(np.full(RING_SHAPE, k, "u1"))
    assert lease.held and (pixels == 7).all() and (lease.array == 7).all()
    writer.close()
    assert v.shm_exists(shm_name)  # the closed reader still maps it for the lease
    lease.release()
    assert (pixels == 7).all()  # mapped until the last array of the lease is gone
    del lease, pixels
    gc.collect()
    assert not v.shm_exists(shm_name)


def test_a_ring_writer_closed_with_a_loan_abandons_it(shm_name):
    writer = p.FrameRingWriter(shm_name, "u1", RING_SHAPE)
    reader = p.FrameRingReader(shm_name)
    writer.write(np.full(RING_SHAPE, 1, "u1"))
    loan = writer.borrow()
    pixels = loan.array
    pixels[:] = 9
    writer.close()
    pixels[:] = 10  # still mapped: the loan holds the mapping, nothing else sees it
    with pytest.raises(RuntimeError, match="is closed"):
        loan.publish()
    assert reader.published() == 1
    with reader.latest() as frame:
        assert (frame == 1).all()
    del loan, pixels
    gc.collect()
    # A new writer on the live name publishes normally; the abandoned slot is reused.
    with p.FrameRingWriter(shm_name, "u1", RING_SHAPE) as again:
        for k in range(2, 2 + again.slot_count):
            again.write(np.full(RING_SHAPE, k, "u1"))
        with reader.latest() as frame:
            assert (frame == 1 + again.slot_count).all()
    del frame  # its lease would keep the closed reader's mapping, and so the name
    reader.close()
    assert not v.shm_exists(shm_name)


def test_a_restarted_record_writer_reaches_a_reader_in_another_process(shm_name):
    writer = v.RecordWriter(shm_name, "<f8")
    writer.store(4.5)
    child = spawn(
        """
        import sys, velmora_py as v
        reader = v.RecordReader(sys.argv[1])
        # The count goes first: taken after the line below, it could already include
        # the restarted writer's store, and the wait would sleep until its timeout.
        after = reader.sequence()
        print(float(reader.load()), flush=True)
        sys.stdin.readline()
        woken = reader.wait(after=after, timeout=30) is not None
        print(float(reader.load()), woken, flush=True)
        reader.close()
        """,
        shm_name,
    )
    assert read_line(child) == "4.5"
    writer.close()
    assert v.shm_exists(shm_name)  # the child's reader still has it
    with v.RecordWriter(shm_name, "<f8") as again:
        child.stdin.write("\n")
        child.stdin.flush()
        again.store(5.5)
        assert read_line(child) == "5.5 True"
        finish(child)
    assert not v.shm_exists(shm_name)


FORKED_DOUBLE_BUFFERS = """
import gc, os, sys, pixelswap as p
name, drop = sys.argv[1], sys.argv[2]
inherited = p.DoubleBufferShm(name)
inherited.load()
inherited.wait(30)  # its runner thread has run, and does not exist in the child
pid = os.fork()
if pid == 0:
    own = p.DoubleBufferShm(name)
    second = p.DoubleBufferShm(name + "_second")
    frame = p.Image4K_RGB()
    frame.frame_number = 7
    second.store(frame)
    snapshot = second.load()
    second.wait(30)
    assert snapshot.frame_number() == 7
    own.load()
    own.wait(30)
    del snapshot
    if drop in ("own", "all"):
        del own
    if drop == "all":
        del second, inherited
    gc.collect()
    sys.exit(0)  # the interpreter finalizes, destroying whatever is left
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
inherited.load()
inherited.wait(30)
print(os.path.exists("/dev/shm/" + name), os.path.exists("/dev/shm/" + name + "_second"))
"""


@pytest.mark.parametrize("drop", ["nothing", "own", "all"])
def test_a_forked_child_with_its_own_double_buffers_exits_cleanly(shm_name, drop):
    child = spawn(FORKED_DOUBLE_BUFFERS, shm_name, drop)
    out, err = child.communicate(timeout=60)
    assert "terminate called" not in err, err
    child_exit, name_kept, second_kept = out.split()
    assert child_exit == "0", f"the forked child exited with {child_exit}:\n{err}"
    # The parent's name outlives the child; the child's own second name went with it.
    assert (name_kept, second_kept) == ("True", "False")


# A child forked while a thread of its parent waits on a reader has a copy of that
# reader with the wait counted as under way, though the waiting thread does not exist
# in the child: closing the copy there must not wait for it.
FORKED_DURING_A_WAIT = """
import os, sys, threading, time
import velmora_py as v, pixelswap as p
import numpy as np
name, make_writer, make_reader = sys.argv[1:4]
writer = eval(make_writer)
reader = eval(make_reader)
waiter = threading.Thread(target=lambda: reader.wait(timeout=30), daemon=True)
waiter.start()
time.sleep(0.3)
pid = os.fork()
if pid == 0:
    reader.close()
    os._exit(0)
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    time.sleep(0.01)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    status = None
print("hung" if status is None else os.waitstatus_to_exitcode(status))
reader.close()
waiter.join(10)
print(waiter.is_alive())
"""

WAITING_READERS = {
    "SeqlockReaderF64": ("v.SeqlockWriterF64(name)", "v.SeqlockReaderF64(name)"),
    "CyclicBufferReaderStampedF64": (
        "v.CyclicBufferWriterStampedF64(name)",
        "v.CyclicBufferReaderStampedF64(name)",
    ),
    "RecordReader": ("v.RecordWriter(name, '<f8')", "v.RecordReader(name)"),
    "RecordStreamReader": ("v.RecordStreamWriter(name, '<f8', capacity=4)", "v.RecordStreamReader(name)"),
    "FrameRingReader": ("p.FrameRingWriter(name, 'u1', (8, 8))", "p.FrameRingReader(name)"),
    "LosslessFrameRingReader": (
        "p.LosslessFrameRingWriter(name, 'u1', (8, 8))",
        "p.LosslessFrameRingReader(name)",
    ),
}


@pytest.mark.parametrize("cls", list(WAITING_READERS))
def test_a_forked_child_closes_a_reader_its_parent_was_waiting_on(shm_name, cls):
    make_writer, make_reader = WAITING_READERS[cls]
    child_exit, still_waiting = run(FORKED_DURING_A_WAIT, shm_name, make_writer, make_reader).split()
    assert child_exit == "0", "the child's close waited for a wait of its parent"
    assert still_waiting == "False", "the parent's close did not end its own wait"
