"""What every dying-peer program shares: forking short-lived victims, killing them with
SIGKILL and checking the survivors' view.

Victims are forked rather than started afresh, so a kill costs milliseconds and hundreds
of them fit in a run; each victim dies with its supervisor, so a supervisor that times
out leaves nothing behind. A program built on this takes the arguments
NAME KILLS SECONDS SEED: it kills at least KILLS victims and goes on until SECONDS have
passed; SEED repeats the same kill moments.
"""

import ctypes
import json
import os
import random
import select
import signal
import sys
import time

from tests.children.frames import frame

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


class Supervisor:
    def __init__(self, argv=None):
        name, kills, seconds, seed = sys.argv[1:] if argv is None else argv
        self.name = name
        self.kills = int(kills)
        self.deadline = time.monotonic() + float(seconds)
        self.rng = random.Random(int(seed))

    def more(self, done):
        return done < self.kills or time.monotonic() < self.deadline

    def kill_when(self, pid, caught, tries=400):
        # Stops the victim at random moments until caught() holds of the state it has
        # left in shared memory, then kills it right there; the window between a
        # writer's two counter stores is too short to hit often with a kill at a random
        # time alone.
        for _ in range(tries):
            time.sleep(self.rng.uniform(0, 0.0005))
            os.kill(pid, signal.SIGSTOP)
            os.waitpid(pid, os.WUNTRACED)
            if caught():
                kill(pid, 0)
                return True
            os.kill(pid, signal.SIGCONT)
        kill(pid, 0)
        return False

    def expect_runtime_error(self, call, what):
        # The documented answer to a slot left odd: RuntimeError naming the segment.
        t0 = time.monotonic()
        try:
            call()
        except RuntimeError as e:
            text = str(e)
            assert f"/dev/shm/{self.name}" in text and what in text, text
            return time.monotonic() - t0
        raise AssertionError(f"{what} returned from a slot a dead writer left odd")


def victim(body):
    """Forks a process running body(ready) until it is killed; returns once it called
    ready() to say it is under way."""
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
    """A victim body that stores frames start, start + 1, ... back to back."""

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


def interrupt_in(delay):
    """A Ctrl-C for this process, delay seconds from now, from a forked helper."""
    pid = os.fork()
    if pid == 0:
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        time.sleep(delay)
        os.kill(os.getppid(), signal.SIGINT)
        os._exit(0)
    return pid


def reap(pid):
    os.waitpid(pid, 0)


def report(tally):
    """The last line of a supervisor's output: its tallies, which the test reads."""
    print(json.dumps(tally), flush=True)
