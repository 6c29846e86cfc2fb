"""What the standard library offers (multiprocessing's Value, Pipe, Queue and
shared_memory; a hand-rolled slot with two POSIX semaphores through posix_ipc), and the
floors: the same work with no library at all.

Side functions take the object their role shares (a Pipe end, a Queue) or a name where
they make their own, then the window. Roles: "w" writes or times, "r" reads or answers.
"""

import ctypes
import functools
import os
import shutil
import struct
import subprocess
import tempfile
import time
from multiprocessing import shared_memory

import numpy as np

import velmora_py as v

import common


class _Stamped(ctypes.Structure):
    _fields_ = [("timestamp_ns", ctypes.c_uint64), ("sequence", ctypes.c_uint64), ("data", ctypes.c_double)]


@functools.cache
def calls() -> dict:
    """Per-call operations: multiprocessing.Value with its lock, and shared_memory with
    struct or a NumPy copy (no consistency at all: a reader can see half a store)."""
    value, stamped = common.CTX.Value("d", 1.5), common.CTX.Value(_Stamped, lock=True)
    block = shared_memory.SharedMemory(create=True, size=128)
    block.unlink()  # the mapping stays while this process runs
    buf = block.buf
    d, s = struct.Struct("<d"), struct.Struct("<QQd")
    pose, out = np.arange(7.0), np.empty(7)
    view = np.ndarray((7,), np.float64, buffer=buf, offset=64)
    ts = time.monotonic_ns()

    def value_store(x):
        value.value = x

    def stamped_store(t, k, x):
        with stamped.get_lock():
            stamped.timestamp_ns, stamped.sequence, stamped.data = t, k, x

    def stamped_load():
        with stamped.get_lock():
            return stamped.timestamp_ns, stamped.sequence, stamped.data

    return {
        "Value double store": functools.partial(value_store, 1.5),
        "Value double load": lambda: value.value,
        "Value stamped store": functools.partial(stamped_store, ts, 1, 1.5),
        "Value stamped load": stamped_load,
        "struct double store": functools.partial(d.pack_into, buf, 0, 1.5),
        "struct double load": functools.partial(d.unpack_from, buf, 0),
        "struct stamped store": functools.partial(s.pack_into, buf, 8, ts, 1, 1.5),
        "struct stamped load": functools.partial(s.unpack_from, buf, 8),
        "numpy pose store": functools.partial(np.copyto, view, pose),
        "numpy pose load": functools.partial(np.copyto, out, view),
        "getppid": os.getppid,
        "_keep": (value, stamped, block, buf, view),
    }


# --------------------------------------------------------------------------------------
# Floors


def _block(name, role, size, start):
    """The writer's new shared_memory block, opened by the reader once both are set up."""
    if role == "w":
        block = shared_memory.SharedMemory(name=name, create=True, size=size, track=False)
        start()
        return block
    start()
    return shared_memory.SharedMemory(name=name, track=False)


def latency_floor(role, start, name, window):
    """Ping-pong on two raw 64-bit integers in one shared block, busy-polled."""
    block = _block(name, role, 16, start)
    words = block.buf.cast("q")
    mine, theirs = (0, 1) if role == "w" else (1, 0)
    last = [0]

    def send(x):
        words[mine] = x + 2  # 0 means "nothing yet"; -1 becomes 1, the stop word

    def recv():
        while words[theirs] == last[0]:
            pass
        last[0] = words[theirs]
        return last[0] - 2

    try:
        if role == "w":
            time.sleep(0.05)
            return common.pingpong(send, recv, window)
        return common.echo(send, recv)
    finally:
        words.release()
        block.close()
        if role == "w":
            block.unlink()


FUTEX_C = r"""
#include <linux/futex.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct shared {
    volatile uint32_t word; volatile uint64_t stamp; int seen; uint64_t cpu_ns; uint64_t lat[];
};

static uint64_t cpu_ns(void) {
    struct rusage u; getrusage(RUSAGE_SELF, &u);
    return (uint64_t)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000000u +
           (uint64_t)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1000u;
}

static uint64_t now_ns(void) {
    struct timespec ts; clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}
static int cmp(const void* a, const void* b) {
    uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b; return x < y ? -1 : x > y;
}
int main(int argc, char** argv) {
    int rounds = atoi(argv[1]);
    struct shared* s = mmap(NULL, sizeof *s + rounds * sizeof(uint64_t), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (fork() == 0) {  /* the reader; a reader descheduled across two stores sees one */
        uint32_t seen = 0;
        int woken = 0;
        uint64_t cpu_at_start = cpu_ns();
        while (seen < (uint32_t)rounds) {
            while (__atomic_load_n(&s->word, __ATOMIC_ACQUIRE) == seen)
                syscall(SYS_futex, &s->word, FUTEX_WAIT, seen, NULL, NULL, 0);
            seen = __atomic_load_n(&s->word, __ATOMIC_ACQUIRE);
            s->lat[woken++] = now_ns() - s->stamp;
        }
        s->seen = woken;
        s->cpu_ns = cpu_ns() - cpu_at_start;
        _exit(0);
    }
    srand(1);
    for (int i = 0; i < rounds; ++i) {
        struct timespec pause = {0, 500000 + rand() % 1000000};
        nanosleep(&pause, NULL);
        s->stamp = now_ns();
        __atomic_store_n(&s->word, s->word + 1, __ATOMIC_RELEASE);
        syscall(SYS_futex, &s->word, FUTEX_WAKE, 1 << 30, NULL, NULL, 0);
    }
    wait(NULL);
    qsort(s->lat, s->seen, sizeof(uint64_t), cmp);
    printf("%llu %llu %llu %d\n", (unsigned long long)s->lat[s->seen / 2],
           (unsigned long long)s->lat[s->seen * 99 / 100], (unsigned long long)s->cpu_ns, s->seen);
    return 0;
}
"""


@functools.cache
def _futex_program() -> str:
    cc = shutil.which("cc")
    if cc is None:
        raise RuntimeError("no C compiler (cc)")
    directory = tempfile.mkdtemp(prefix="vbfutex")
    source, program = os.path.join(directory, "floor.c"), os.path.join(directory, "floor")
    with open(source, "w") as f:
        f.write(FUTEX_C)
    subprocess.run([cc, "-O2", "-o", program, source], check=True)
    return program


def wake_floor(window: float) -> tuple[float, dict]:
    """A C futex wait/wake pair across two processes, paced as the other wake rows."""
    started = time.monotonic()
    out = subprocess.run(
        [_futex_program(), str(int(window * 1000))], check=True, capture_output=True, text=True
    )
    p50, p99, cpu_ns, woken = (int(x) for x in out.stdout.split())
    cpu = {"reader_cpu": cpu_ns / 1e9 / (time.monotonic() - started), "cpu_per_wake_us": cpu_ns / 1e3 / woken}
    return p50 / 1e3, {"p99": p99 / 1e3, **cpu}


def copy_floor() -> float:
    """Frames per second of one NumPy copy of a frame in this process."""
    src = np.full(common.FRAME_BYTES, 7, np.uint8)
    dst = np.empty_like(src)
    np.copyto(dst, src)
    return 1e9 / common.per_run_ns(lambda: np.copyto(dst, src), repeats=9)


def crossing_rate(window: float) -> float:
    """Records per second of a loop making one call into our module per record: no
    reader takes records faster."""
    now, n, t0 = v.monotonic_now_ns, 0, time.perf_counter()
    while time.perf_counter() < t0 + window / 4:
        for _ in range(256):
            now()
        n += 256
    return n / (time.perf_counter() - t0)


# --------------------------------------------------------------------------------------
# Pipe, Queue, shared_memory + semaphores


def pipe_latency(role, start, conn, window):
    start()
    return common.pingpong(conn.send, conn.recv, window) if role == "w" else common.echo(conn.send, conn.recv)


def pipe_wake(role, start, conn, window):
    start()
    if role == "w":
        return common.paced_stamps(lambda k: conn.send((time.monotonic_ns(), k)), window)
    return common.wake_latencies(conn.recv)


def queue_stream(role, start, q, window):
    """One put per 64 records: a queue written record by record starves its own feeder
    thread, so a user batches."""
    import queue

    start()
    if role == "w":
        now = time.monotonic_ns
        result = common.write_batches(
            lambda n: q.put([(now(), k + 1, float(k)) for k in range(n, n + 64)]), window, 64
        )
        q.cancel_join_thread()  # the backlog left in the feeder thread is dropped at exit
        return result

    def take():
        try:
            return len(q.get(timeout=0.05))
        except queue.Empty:
            return 0

    return common.count_records(take, window)


def _numbered_frame():
    return np.full(common.FRAME_BYTES, 42, np.uint8)


def pipe_frames(role, start, conn, window):
    """send_bytes / recv_bytes_into a preallocated buffer, through the kernel."""
    start()
    if role == "w":
        frame = _numbered_frame()

        def put(n):
            frame[8:16].view("<u8")[0] = n
            conn.send_bytes(frame)

        return common.produce(put, window, lossy=False, last=lambda: put(common.END))
    buf = bytearray(common.FRAME_BYTES)

    def get():
        conn.recv_bytes_into(buf)
        return common.frame_number(buf)

    return common.count_frames(get, window, lossless=True)


def queue_frames(role, start, q, window):
    """maxsize 2, pickled by the queue's feeder thread after put returns: a frame is
    reused only once two later ones have been taken."""
    start()
    if role == "w":
        frames = [_numbered_frame() for _ in range(4)]

        def put(n):
            frames[n % 4][8:16].view("<u8")[0] = n
            q.put(frames[n % 4])

        return common.produce(put, window, lossy=False, last=lambda: put(common.END))
    return common.count_frames(lambda: common.frame_number(q.get(timeout=30)), window, lossless=True)


def semaphore_frames(role, start, name, window):
    """The hand-rolled ProducerConsumer: one shared_memory slot and two POSIX named
    semaphores; two copies per frame, taken in turn."""
    import posix_ipc

    empty = posix_ipc.Semaphore(f"/{name}_e", posix_ipc.O_CREAT, initial_value=1)
    full = posix_ipc.Semaphore(f"/{name}_f", posix_ipc.O_CREAT, initial_value=0)
    block = _block(name, role, common.FRAME_BYTES, start)
    slot = np.ndarray(common.FRAME_BYTES, np.uint8, buffer=block.buf)
    try:
        if role == "w":
            frame = _numbered_frame()

            def put(n):
                frame[8:16].view("<u8")[0] = n
                empty.acquire()
                np.copyto(slot, frame)
                full.release()

            def last():
                put(common.END)
                empty.acquire()  # the consumer has copied the last frame out

            return common.produce(put, window, lossy=False, last=last)
        private = np.empty(common.FRAME_BYTES, np.uint8)

        def get():
            full.acquire()
            np.copyto(private, slot)
            empty.release()
            return common.frame_number(private)

        return common.count_frames(get, window, lossless=True)
    finally:
        slot = None  # the block closes only once no view of it is left
        block.close()
        if role == "w":
            block.unlink()
            empty.unlink()
            full.unlink()
