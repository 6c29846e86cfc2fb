import gc
import os
import signal
import time

import pytest

import pixelswap
from childproc import finish, read_line, run, spawn

SHM = "/dev/shm/"

# Shared by the children: a frame whose pixels encode their own position and a seed.
PRELUDE = """
import gc, os, re, sys, time
import numpy as np
import pixelswap

_position = None

def pattern(seed):
    global _position
    if _position is None:  # built once: 24 M elements are slow to compute per frame
        y = np.arange(2160, dtype=np.uint32)[:, None, None]
        x = np.arange(3840, dtype=np.uint32)[None, :, None]
        c = np.arange(3, dtype=np.uint32)[None, None, :]
        _position = ((y * 7 + x * 13 + c * 101) % 251).astype(np.uint8)
    return _position + np.uint8(seed % 256)

def frame(timestamp, frame_number, seed):
    image = pixelswap.Image4K_RGB()
    image.timestamp, image.frame_number = timestamp, frame_number
    image.set_data(pattern(seed))
    return image

name = sys.argv[1]
"""


def child(body: str, *args) -> str:
    return run(PRELUDE + body, *args, timeout=90)




def lock_word(name: str) -> bytes:
    with open(SHM + name + "_lock", "rb") as f:
        return f.read()


def test_a_frame_stored_by_one_process_is_what_another_loads(shm_name):
    writer = spawn(PRELUDE + """
buffer = pixelswap.DoubleBufferShm(name)
buffer.store(frame(5, 7, 42))
print("stored", flush=True)
sys.stdin.readline()
""", shm_name)
    try:
        assert read_line(writer) == "stored"
        out = child("""
buffer = pixelswap.DoubleBufferShm(name)
snapshot = buffer.load()
buffer.wait()
assert (snapshot.timestamp(), snapshot.frame_number()) == (5, 7)
assert np.array_equal(snapshot.get_data(), pattern(42))
assert buffer.load().timestamp() == snapshot.timestamp()
print("ok")
""", shm_name)
        assert out.strip() == "ok"
    finally:
        writer.stdin.write("\n")
        writer.stdin.flush()
        finish(writer)


def test_fresh_name_shows_zeros_and_the_private_image_after_the_first_swap(shm_name):
    out = child("""
buffer = pixelswap.DoubleBufferShm(name)
buffer.wait()  # nothing outstanding yet
text = repr(buffer)
m = re.fullmatch(r"DoubleBufferShm\\(shm=(0x[0-9a-f]+), pre_allocated=(0x[0-9a-f]+)\\)", text)
assert m, text
segment, private = m.groups()
assert segment != private and int(segment, 16) and int(private, 16)
snapshot = buffer.load()
assert snapshot.timestamp() == 0 and snapshot.frame_number() == 0
assert not snapshot.get_data().any()
buffer.wait()
assert repr(snapshot) == f"Snapshot(ptr={private}, timestamp=0, frame_number=0)", repr(snapshot)
assert not snapshot.get_data().any()
print("ok")
""", shm_name)
    assert out.strip() == "ok"


def test_snapshots_follow_later_swaps_and_arrays_see_the_new_pixels(shm_name):
    out = child("""
writer = pixelswap.DoubleBufferShm(name)
reader = pixelswap.DoubleBufferShm(name)
writer.store(frame(1, 1, 1))
first = reader.load()
reader.wait()
pixels = first.get_data()
assert np.array_equal(pixels, pattern(1))
writer.store(frame(2, 3, 2))
second = reader.load()
reader.wait()
assert (first.timestamp(), first.frame_number()) == (2, 3) == (second.timestamp(), second.frame_number())
assert repr(first) == repr(second)
assert np.array_equal(pixels, pattern(2))
print("ok")
""", shm_name)
    assert out.strip() == "ok"


def test_loads_during_a_copy_are_served_before_wait_returns(shm_name):
    # A load that lands while the runner copies must lead to another copy, and wait
    # must cover it: the last stored frame is what the reader sees, never a mix.
    out = child("""
writer = pixelswap.DoubleBufferShm(name)
reader = pixelswap.DoubleBufferShm(name)
for i in range(1, 15):
    writer.store(frame(i, i, i))
    snapshot = reader.load()
    if i % 2:
        time.sleep(0.002)  # let the copy start first
    snapshot = reader.load()
    reader.wait()
    assert snapshot.timestamp() == i, (i, snapshot.timestamp())
    assert np.array_equal(snapshot.get_data(), pattern(i)), i
print("ok")
""", shm_name)
    assert out.strip() == "ok"


def test_concurrent_stores_and_swaps_never_tear_a_frame(shm_name):
    writer = spawn(PRELUDE + """
buffer = pixelswap.DoubleBufferShm(name)
frames = []
for v in range(1, 9):
    image = pixelswap.Image4K_RGB()
    image.timestamp = image.frame_number = v
    image.set_data(np.full((2160, 3840, 3), v, np.uint8))
    frames.append(image)
buffer.store(frames[0])
print("storing", flush=True)
deadline = time.monotonic() + 2.5
while time.monotonic() < deadline:
    for image in frames:
        buffer.store(image)
""", shm_name)
    try:
        assert read_line(writer) == "storing"
        out = child("""
buffer = pixelswap.DoubleBufferShm(name)
seen = set()
for _ in range(25):
    snapshot = buffer.load()
    buffer.wait()
    data = snapshot.get_data()
    v = snapshot.timestamp()
    assert snapshot.frame_number() == v
    assert data.min() == data.max() == v, (v, data.min(), data.max())
    seen.add(v)
print(len(seen))
""", shm_name)
        assert int(out) >= 2
    finally:
        finish(writer)


def test_a_killed_lock_holder_does_not_block_the_survivors(shm_name):
    # The writer copies frames back to back, so it is killed with the word held.
    for _attempt in range(5):
        holder = spawn(PRELUDE + """
buffer = pixelswap.DoubleBufferShm(name)
image = frame(1, 1, 1)
buffer.store(image)
print("storing", flush=True)
while True:
    buffer.store(image)
""", shm_name)
        assert read_line(holder) == "storing"
        time.sleep(0.2)
        holder.send_signal(signal.SIGKILL)
        holder.communicate(timeout=30)
        if lock_word(shm_name) == b"\x01\x00\x00\x00":
            break
    else:
        pytest.skip("the writer was never killed while holding the lock")

    out = child("""
buffer = pixelswap.DoubleBufferShm(name)
start = time.monotonic()
buffer.store(frame(5, 7, 9))
snapshot = buffer.load()
buffer.wait()
took = time.monotonic() - start
assert (snapshot.timestamp(), snapshot.frame_number()) == (5, 7)
assert np.array_equal(snapshot.get_data(), pattern(9))
print(f"{took:.3f}")
""", shm_name)
    assert float(out) >= 0.0
    # The survivor's destruction removed both names.
    assert not os.path.exists(SHM + shm_name + "_lock")


def test_the_last_one_out_removes_both_files(shm_name):
    out = child("""
first = pixelswap.DoubleBufferShm(name)
second = pixelswap.DoubleBufferShm(name)
paths = ["/dev/shm/" + name, "/dev/shm/" + name + "_lock"]
assert all(os.path.exists(p) for p in paths)
assert os.path.getsize(paths[0]) == 24883216 and os.path.getsize(paths[1]) == 4
del first
gc.collect()
assert all(os.path.exists(p) for p in paths)
second.store(frame(3, 4, 5))
snapshot = second.load()
second.wait()
assert (snapshot.timestamp(), snapshot.frame_number()) == (3, 4)
assert np.array_equal(snapshot.get_data(), pattern(5))
del second, snapshot
gc.collect()
assert not any(os.path.exists(p) for p in paths)
print("ok")
""", shm_name)
    assert out.strip() == "ok"


def test_snapshots_and_arrays_keep_their_double_buffer_alive(shm_name):
    out = child("""
buffer = pixelswap.DoubleBufferShm(name)
buffer.store(frame(8, 9, 3))
snapshot = buffer.load()
buffer.wait()
array = buffer.load().get_data()
buffer.wait()
del buffer
gc.collect()
filler = [np.zeros((2160, 3840, 3), np.uint8) for _ in range(2)]
assert (snapshot.timestamp(), snapshot.frame_number()) == (8, 9)
assert np.array_equal(snapshot.get_data(), pattern(3))
assert np.array_equal(array, pattern(3))
assert os.path.exists("/dev/shm/" + name)
del snapshot
gc.collect()
assert np.array_equal(array, pattern(3))
del array
gc.collect()
assert not os.path.exists("/dev/shm/" + name)
assert not os.path.exists("/dev/shm/" + name + "_lock")
print("ok")
""", shm_name)
    assert out.strip() == "ok"


@pytest.mark.parametrize("bad", ["", "/", "a/b", ".", "..", "//..", "x\0y"])
def test_refused_names_create_nothing(bad):
    bare = bad.lstrip("/")
    with pytest.raises(ValueError):
        pixelswap.DoubleBufferShm(bad)
    if "/" not in bare and "\0" not in bare:
        assert not os.path.exists(SHM + bare + "_lock")


def test_binding_surface(shm_name):
    with pytest.raises(TypeError):
        pixelswap.DoubleBufferShm(name=shm_name)
    for bad in (None, shm_name.encode(), 3):
        with pytest.raises(TypeError):
            pixelswap.DoubleBufferShm(bad)
    with pytest.raises(TypeError, match="no constructor defined"):
        pixelswap.Snapshot()
    buffer = pixelswap.DoubleBufferShm(shm_name)
    with pytest.raises(TypeError):
        buffer.store(image=pixelswap.Image4K_RGB())
    with pytest.raises(TypeError):
        buffer.store(None)
    del buffer
    gc.collect()

    D, S = pixelswap.DoubleBufferShm, pixelswap.Snapshot
    assert D.__init__.__doc__ == "__init__(self, arg: str, /) -> None"
    assert D.store.__doc__ == "store(self, arg: pixelswap.Image4K_RGB, /) -> None"
    assert D.load.__doc__ == "load(self) -> pixelswap.Snapshot"
    assert D.wait.__doc__ == "wait(self) -> None"
    assert D.__repr__.__doc__ == "__repr__(self) -> str"
    assert S.timestamp.__doc__ == "timestamp(self) -> int"
    assert S.frame_number.__doc__ == "frame_number(self) -> int"
    assert S.get_data.__doc__ == (
        "get_data(self) -> numpy.ndarray[dtype=uint8, shape=(2160, 3840, 3), writable=False]")
    assert S.__repr__.__doc__ == "__repr__(self) -> str"
    assert D.__doc__ is None and S.__doc__ is None
    members = [m for m in vars(S) if not m.startswith("__") or m == "__repr__"]
    assert members == ["timestamp", "frame_number", "get_data", "__repr__"]
    members = [m for m in vars(D) if not m.startswith("__") or m == "__repr__"]
    assert members == ["store", "load", "wait", "__repr__"]
    order = ["Image4K_RGB", "Snapshot", "ProducerConsumer", "DoubleBufferShm"]
    assert [n for n in vars(pixelswap) if n in order] == [n for n in order if hasattr(pixelswap, n)]

def test_a_frame_left_half_written_is_never_swapped_in(shm_name):
    # What a writer killed in the middle of its copy leaves behind: the segment part
    # new, part old, and the store's mark still on the file. Swaps keep showing their
    # last whole frame until the next store completes.
    out = child("""
import mmap
writer = pixelswap.DoubleBufferShm(name)
viewer = pixelswap.DoubleBufferShm(name)
writer.store(frame(1, 1, 1))
snapshot = viewer.load()
viewer.wait()
assert snapshot.frame_number() == 1

path = "/dev/shm/" + name
with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as segment:
    segment[8:16] = (2).to_bytes(8, "little")
    segment[16:16 + 10_000_000] = bytes(10_000_000)
os.setxattr(path, "user.velmora.partial_store", b"1")
for _ in range(3):
    snapshot = viewer.load()
    viewer.wait()
    assert snapshot.frame_number() == 1, snapshot.frame_number()
    assert np.array_equal(snapshot.get_data(), pattern(1))

writer.store(frame(3, 3, 3))
assert os.listxattr(path) == []
snapshot = viewer.load()
viewer.wait()
assert snapshot.frame_number() == 3 and np.array_equal(snapshot.get_data(), pattern(3))
print("ok")
""", shm_name)
    assert out.strip() == "ok"
