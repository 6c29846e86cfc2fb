"""ProducerConsumer: strict turn-taking of whole frames between processes."""

import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import pixelswap
from childproc import run, spawn

SHM_DIR = "/dev/shm"

# Frame k: timestamp 1000 * k, frame_number k, pixels a pattern unique to k; frame 0 is
# the all-zero record of a freshly created segment.
FRAMES = """
import numpy as np
import pixelswap

_BASE = np.arange(2160 * 3840 * 3, dtype=np.uint8).reshape(2160, 3840, 3)

def pixels(k):
    return _BASE * np.uint8(2 * k + 1 if k else 0)

def frame(k):
    image = pixelswap.Image4K_RGB()
    image.timestamp = 1000 * k
    image.frame_number = k
    image.set_data(pixels(k))
    return image

def exact(image, k):
    return (image.timestamp == 1000 * k and image.frame_number == k
            and np.array_equal(image.get_data(), pixels(k)))
"""

# A side driven line by line from stdin: "store k", "load", "quit". Every load reports
# whether the frame is bit-exact, whether it is the same object as the first load's
# result, and whether a view taken from that first result shows the newest frame.
SIDE = FRAMES + """
import sys
pc = pixelswap.ProducerConsumer(sys.argv[1])
print("ready", flush=True)
first = first_view = None
for line in sys.stdin:
    cmd, *args = line.split()
    if cmd == "store":
        pc.store(frame(int(args[0])))
        print("stored", args[0], flush=True)
    elif cmd == "load":
        image = pc.load()
        if first is None:
            first, first_view = image, image.get_data()
        k = image.frame_number
        print("loaded", k, "exact" if exact(image, k) else "CORRUPT",
              "same" if image is first else "new",
              "view-current" if np.array_equal(first_view, pixels(k)) else "view-stale",
              flush=True)
    elif cmd == "quit":
        break
"""


class Side:
    """A second process running SIDE, with line-level waits that time out."""

    def __init__(self, name: str):
        self.proc = spawn(SIDE, name)
        self.lines: queue.Queue = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        assert self.next_line() == "ready"

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, command: str):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def next_line(self, timeout: float = 30.0) -> str:
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no answer in {timeout} s") from None
        if line is None:
            raise AssertionError(f"side ended early:\n{self.proc.stderr.read()}")
        return line

    def silent_for(self, seconds: float) -> bool:
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            return True
        self.lines.put(line)
        return False

    def quit(self, timeout: float = 30.0) -> str:
        """Ends the process (destroying its ProducerConsumer); returns its stderr."""
        self.send("quit")
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("side did not end")
        self.reader.join(timeout)
        err = self.proc.stderr.read()
        assert self.proc.returncode == 0, err
        return err


@pytest.fixture
def sides():
    started = []

    def start(name):
        side = Side(name)
        started.append(side)
        return side

    yield start
    for side in started:
        if side.proc.poll() is None:
            side.proc.kill()
            side.proc.wait()


def leftovers(name: str) -> list[str]:
    return sorted(e for e in os.listdir(SHM_DIR)
                  if e == name or e in (f"sem.{name}_read_sem", f"sem.{name}_write_sem"))


def test_consumer_first_then_producer_frames_arrive_in_order_and_bit_exact(shm_name, sides):
    consumer = sides(shm_name)
    producer = sides(shm_name)
    for k in (1, 2, 3):
        producer.send(f"store {k}")
        assert producer.next_line() == f"stored {k}"
        consumer.send("load")
        assert consumer.next_line().split()[:3] == ["loaded", str(k), "exact"]
    assert producer.quit() == "" and consumer.quit() == ""
    assert leftovers(shm_name) == []


def test_second_store_blocks_until_the_load_has_returned(shm_name, sides):
    consumer = sides(shm_name)
    producer = sides(shm_name)
    producer.send("store 1")
    assert producer.next_line() == "stored 1"
    producer.send("store 2")
    assert producer.silent_for(0.5)
    consumer.send("load")
    assert consumer.next_line().startswith("loaded 1 exact")
    assert producer.next_line() == "stored 2"
    consumer.send("load")
    assert consumer.next_line().startswith("loaded 2 exact")


def test_load_blocks_until_the_first_store(shm_name, sides):
    consumer = sides(shm_name)
    producer = sides(shm_name)
    consumer.send("load")
    assert consumer.silent_for(0.5)
    producer.send("store 4")
    assert producer.next_line() == "stored 4"
    assert consumer.next_line().startswith("loaded 4 exact")


def test_consumer_attaching_to_a_pending_frame_joins_the_pair(shm_name, sides):
    producer = sides(shm_name)
    producer.send("store 5")
    assert producer.next_line() == "stored 5"
    producer.send("store 6")  # blocks: frame 5 has not been loaded yet

    consumer = sides(shm_name)
    consumer.send("load")
    assert consumer.next_line().startswith("loaded 5 exact")
    assert producer.next_line() == "stored 6"
    consumer.send("load")
    assert consumer.next_line().startswith("loaded 6 exact")
    # Joining the existing semaphores is not a reset.
    assert producer.quit() == "" and consumer.quit() == ""


def test_load_returns_the_same_object_overwritten_in_place(shm_name, sides):
    consumer = sides(shm_name)
    producer = sides(shm_name)
    for k in (7, 8):
        producer.send(f"store {k}")
        consumer.send("load")
        assert consumer.next_line() == f"loaded {k} exact same view-current"


def test_destroying_the_producer_releases_a_blocked_load(shm_name, sides):
    consumer = sides(shm_name)
    producer = sides(shm_name)
    consumer.send("load")
    assert consumer.silent_for(0.3)
    producer.quit()
    # Nothing was stored: the consumer copies the zero-filled segment.
    assert consumer.next_line().startswith("loaded 0 exact")
    consumer.quit()
    assert leftovers(shm_name) == []


@pytest.mark.parametrize("bad", ["", "/", "///", "TOKEN/b", "/TOKEN/b", ".", "..", "/..",
                                 "TOKEN\0tail"])
def test_refused_name_raises_value_error_and_creates_nothing(shm_name, bad):
    name = bad.replace("TOKEN", shm_name)
    before = set(os.listdir(SHM_DIR))
    with pytest.raises(ValueError):
        pixelswap.ProducerConsumer(name)
    created = set(os.listdir(SHM_DIR)) - before
    # Names another test may be creating meanwhile cannot look like these.
    bare = name.lstrip("/").split("\0")[0]
    assert not [e for e in created
                if e.startswith(shm_name) or e.startswith("sem." + shm_name)
                or e in (f"sem.{bare}_read_sem", f"sem.{bare}_write_sem")]


def test_failing_semaphore_unwinds_what_was_built(shm_name):
    # Long enough that only the write semaphore's name exceeds the system's limit.
    name = shm_name + "x" * (242 - len(shm_name))
    with pytest.raises(RuntimeError, match=r"^sem_open failed: .* for semaphore: .*_write_sem$"):
        pixelswap.ProducerConsumer(name)
    assert leftovers(name) == []


def test_arguments_are_positional_only_and_typed(shm_name):
    with pytest.raises(TypeError):
        pixelswap.ProducerConsumer(name=shm_name)
    with pytest.raises(TypeError):
        pixelswap.ProducerConsumer(shm_name.encode())
    pc = pixelswap.ProducerConsumer(shm_name)
    for bad_call in (lambda: pc.store(None), lambda: pc.store(object()),
                     lambda: pc.store(image=pixelswap.Image4K_RGB())):
        with pytest.raises(TypeError):
            bad_call()
    assert pixelswap.ProducerConsumer.store.__doc__.splitlines()[0] == (
        "store(self, arg: pixelswap.Image4K_RGB, /) -> None")


@pytest.mark.parametrize("one_object", [False, True], ids=["two-objects", "one-object"])
def test_producer_and_consumer_threads_of_one_interpreter(shm_name, one_object):
    out = run(FRAMES + """
import sys, threading
name, one_object = sys.argv[1], sys.argv[2] == "True"
producer = pixelswap.ProducerConsumer(name)
consumer = producer if one_object else pixelswap.ProducerConsumer(name)
frames = [frame(k) for k in range(1, 4)]
received = []

def consume():
    for _ in range(20):
        image = consumer.load()
        received.append((image.frame_number, image.timestamp,
                         np.array_equal(image.get_data(), pixels(1 + image.frame_number % 3))))

thread = threading.Thread(target=consume)
thread.start()
for k in range(20):
    image = frames[k % 3]
    image.frame_number, image.timestamp = k, 1000 * k
    producer.store(image)
thread.join()
assert received == [(k, 1000 * k, True) for k in range(20)], received[:3]
print("ok")
""", shm_name, one_object, timeout=60)
    assert out == "ok\n"


@pytest.mark.parametrize("blocked_in", ["load", "store"])
def test_sigint_ends_a_blocked_call_with_keyboard_interrupt(shm_name, blocked_in):
    proc = spawn(FRAMES + """
import signal, sys
# A background job may inherit SIGINT ignored; Python then installs no handler.
signal.signal(signal.SIGINT, signal.default_int_handler)
pc = pixelswap.ProducerConsumer(sys.argv[1])
image = frame(2)
if sys.argv[2] == "store":
    pc.store(image)  # fills the slot, so the next store waits
try:
    print("waiting", flush=True)
    pc.load() if sys.argv[2] == "load" else pc.store(image)
    print("returned")
except KeyboardInterrupt:
    print("interrupted", flush=True)
# The interrupted wait took no count: the pair still takes turns.
if sys.argv[2] == "load":
    pc.store(image)
assert exact(pc.load(), 2)
pc.store(frame(3))
assert exact(pc.load(), 3)
print("ok")
""", shm_name, blocked_in)
    try:
        assert proc.stdout.readline() == "waiting\n"
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert out == "interrupted\nok\n"
