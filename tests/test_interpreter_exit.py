"""A program that ends while a daemon thread is inside a blocking call exits cleanly.

CPython ends such a thread, when it asks for the interpreter lock during finalization,
by unwinding its stack with pthread_exit; through the frames of a bound call that
aborted the process ("terminate called without an active exception") after the
program had finished its work. The waits below are those a pipeline leaves running
in a reader thread; each child ends its main thread while the wait goes on.
"""

import pytest

from childproc import run

# Each entry: what the child opens, then the call its daemon thread blocks in.
BLOCKING_CALLS = {
    "seqlock wait": (
        "keep = v.SeqlockWriterF64(name); r = v.SeqlockReaderF64(name)",
        "r.wait(timeout=None)",
    ),
    "cyclic buffer wait": (
        "keep = v.CyclicBufferWriterStampedF64(name); r = v.CyclicBufferReaderStampedF64(name)",
        "r.wait(timeout=None)",
    ),
    "record wait": (
        "keep = v.RecordWriter(name, 'f8', (7,)); r = v.RecordReader(name)",
        "r.wait(timeout=None)",
    ),
    "record stream wait": (
        "keep = v.RecordStreamWriter(name, 'f8'); r = v.RecordStreamReader(name)",
        "r.wait(timeout=None)",
    ),
    "frame ring wait": (
        "keep = p.FrameRingWriter(name, 'u1', (4, 4)); r = p.FrameRingReader(name)",
        "r.wait(timeout=None)",
    ),
    "producer/consumer load": (
        "r = p.ProducerConsumer(name)",
        "r.load(timeout=None)",
    ),
}

CHILD = """
import sys, threading, time
import pixelswap as p
import velmora_py as v

name = sys.argv[1]
{open}
started = threading.Event()

def block():
    started.set()
    {call}

threading.Thread(target=block, daemon=True).start()
started.wait()
time.sleep(0.1)  # inside the wait, sleeping without the interpreter lock
print("leaving", flush=True)
"""


@pytest.mark.parametrize("what", BLOCKING_CALLS)
def test_exit_with_a_daemon_thread_blocked_in_a_wait(what, shm_name):
    opening, call = BLOCKING_CALLS[what]
    assert run(CHILD.format(open=opening, call=call), shm_name, timeout=30) == "leaving\n"


def test_exit_handlers_of_the_program_still_use_the_objects(shm_name):
    # Handlers registered before the modules were imported run after the modules' own
    # and on the exiting thread: their calls must neither hang nor fail, and the name
    # is gone when the last object on it is closed.
    out = run(
        """
        import atexit, os, sys, threading, time
        name = sys.argv[1]
        objects = []

        def close_all():
            w, r = objects
            w.store(2.0)
            assert r.wait(0, timeout=5) == 2
            r.close()
            w.close()
            print("closed", os.path.exists("/dev/shm/" + name), flush=True)

        atexit.register(close_all)
        import velmora_py as v

        objects += [v.SeqlockWriterF64(name), v.SeqlockReaderF64(name)]
        threading.Thread(target=lambda: objects[1].wait(timeout=None), daemon=True).start()
        time.sleep(0.1)
        """,
        shm_name,
        timeout=30,
    )
    assert out == "closed False\n"
