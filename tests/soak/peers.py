"""Code shared by the children of the dying-peer and stress tests.

SUPERVISOR is the opening of a child process that forks short-lived victims, kills
them with SIGKILL and checks what the survivors see. Victims are forked rather than
started afresh, so a kill costs milliseconds and hundreds of them fit in a run; each
victim dies with its supervisor, so a supervisor that times out leaves nothing behind.

FRAMES gives every process the same frames: frame k carries timestamp 10 * k and
pixels that all equal value(k), so a frame mixed from two stores shows two values.
"""

FRAMES = """
import os
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no helper threads: victims are forked
import numpy as np
import pixelswap

SHAPE = (2160, 3840, 3)
_IMAGES = {}


def value(k):
    return 0 if k == 0 else k % 4 + 1


def frame(k):
    # Frames of one value share one image; only its header changes per store.
    j = value(k)
    image = _IMAGES.get(j)
    if image is None:
        image = _IMAGES[j] = pixelswap.Image4K_RGB()
        image.set_data(np.full(SHAPE, j, np.uint8))
    image.frame_number = k
    image.timestamp = 10 * k
    return image


def whole(frame_number, timestamp, data, full=True):
    k = frame_number
    if timestamp != 10 * k:
        return False
    if full:
        return bool(np.all(data == value(k)))
    # A strided sample across the whole frame, with its first and last rows.
    flat = data.reshape(-1)
    v = value(k)
    return bool(np.all(flat[::997] == v) and np.all(data[0] == v) and np.all(data[-1] == v))


for _k in range(1, 5):
    frame(_k)
"""

SUPERVISOR = FRAMES + """
import ctypes, json, mmap, random, select, signal, struct, sys, time
import velmora_py as v

name, kills, seconds, seed = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
deadline = time.monotonic() + seconds
_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def more(done):
    return done < kills or time.monotonic() < deadline


def victim(body):
    # body(ready) runs until it is killed; ready() reports that it is under way.
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(rd)
            _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            body(lambda: os.write(wr, b"r"))
        except BaseException as e:
            print("victim failed:", repr(e), file=sys.stderr, flush=True)
        finally:
            os._exit(70)
    os.close(wr)
    ready, _, _ = select.select([rd], [], [], 30)
    if not ready or os.read(rd, 1) != b"r":
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise SystemExit(f"victim {pid} never got under way")
    os.close(rd)
    return pid


def storing_frames(open_sink, start=1):
    # A victim body that stores frames start, start + 1, ... back to back.
    def body(ready):
        sink = open_sink()
        k = start
        while True:
            sink.store(frame(k))
            if k == start:
                ready()
            k += 1
    return body


def kill(pid, delay):
    time.sleep(delay)
    os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    if not (os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL):
        raise SystemExit(f"victim {pid} ended by itself (status {status}) before its kill")


def kill_when(pid, caught, tries=400):
    # Stops the victim at random moments until caught() holds of the state it has left
    # in shared memory, then kills it right there; the window between a writer's two
    # counter stores is too short to hit often with a kill at a random time alone.
    for _ in range(tries):
        time.sleep(rng.uniform(0, 0.0005))
        os.kill(pid, signal.SIGSTOP)
        os.waitpid(pid, os.WUNTRACED)
        if caught():
            kill(pid, 0)
            return True
        os.kill(pid, signal.SIGCONT)
    kill(pid, 0)
    return False


def interrupt_in(delay):
    # A Ctrl-C for this process, delay seconds from now, from a forked helper.
    pid = os.fork()
    if pid == 0:
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        time.sleep(delay)
        os.kill(os.getppid(), signal.SIGINT)
        os._exit(0)
    return pid


def reap(pid):
    os.waitpid(pid, 0)


def expect_runtime_error(call, what):
    # The documented answer to a slot left odd: RuntimeError naming the segment.
    t0 = time.monotonic()
    try:
        call()
    except RuntimeError as e:
        text = str(e)
        assert f"/dev/shm/{name}" in text and what in text, text
        return time.monotonic() - t0
    raise AssertionError(f"{what} returned from a slot a dead writer left odd")
"""
