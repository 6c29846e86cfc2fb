"""The velmora command against real channels: a child process writes one channel of each
kind (tests/children/channel_writers.py), the command runs as a second process, and what
it prints is checked against what the child wrote."""

import ast
import base64
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from children import channel_writers as cw
from mcap.reader import make_reader
from velmora_cli import follow, segments

import pixelswap
import velmora_py as v

from childproc import read_line, spawn_module

TIMEOUT = 60


def velmora(*args, check=True, timeout=TIMEOUT):
    done = subprocess.run(
        [sys.executable, "-m", "velmora_cli", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check and done.returncode != 0:
        raise AssertionError(f"velmora {' '.join(map(str, args))} exited {done.returncode}:\n{done.stderr}")
    return done


def start_velmora(*args):
    return subprocess.Popen(
        [sys.executable, "-m", "velmora_cli", *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def wait_until_held(names, pid, timeout=30.0):
    """Until process `pid` maps every one of `names`: a follower that holds its channel
    has read the counter it starts from."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        held = segments.holders_by_path()
        if all(pid in held.get(os.path.join(segments.SHM_DIR, n), set()) for n in names):
            time.sleep(0.3)  # from the mapping to the first wait
            return
        time.sleep(0.05)
    raise AssertionError(f"process {pid} did not open {names} in {timeout} s")


class Writers:
    """The writer child: its channels are NAME_cell, NAME_pose, ... (see channel_writers)."""

    def __init__(self, prefix, *options):
        self.prefix = prefix
        self.proc = spawn_module("channel_writers", prefix, *options)
        assert read_line(self.proc) == "ready"

    def name(self, suffix):
        return f"{self.prefix}_{suffix}"

    def write(self, n, hz):
        self.proc.stdin.write(f"write {n} {hz}\n")
        self.proc.stdin.flush()
        assert read_line(self.proc, timeout=TIMEOUT) == "done"

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=TIMEOUT)


@pytest.fixture
def writers(shm_name):
    w = Writers(shm_name)
    yield w
    w.close()
    if w.proc.poll() is None:
        w.proc.kill()


# suffix: kind, dtype text (None: an original class), shape, file size
KINDS = {
    "cell": ("seqlock_f64", None, None, 16),
    "pose": ("seqlock_stamped_f64", None, None, 32),
    "imu": ("cyclic_stamped_f64", None, None, 2056),
    "rec": ("record", str(cw.RECORD_DTYPE.descr), [], None),
    "stream": ("record_stream", str(cw.STREAM_DTYPE.descr), [], None),
    "ring": ("frame_ring", "|u1", list(cw.RING_SHAPE), None),
}


def test_ls_lists_each_kind_with_its_type_writer_stores_and_holders(writers):
    writers.write(5, 1000)
    listed = {c["name"]: c for c in json.loads(velmora("ls", writers.prefix, "--json").stdout)}
    assert set(listed) == {writers.name(s) for s in KINDS}
    pid = writers.proc.pid
    for suffix, (kind, dtype, shape, size) in KINDS.items():
        c = listed[writers.name(suffix)]
        assert c["kind"] == kind, c
        assert c["size"] == os.stat(f"/dev/shm/{writers.name(suffix)}").st_size
        if size is not None:
            assert c["size"] == size
        assert c["stores"] == 5 and not c["never_written"], c
        assert c["holders"] == [pid], c
        if dtype is None:
            assert c["writer_pid"] is None and c["type"]
        else:
            assert (c["dtype"], c["shape"]) == (dtype, shape)
            assert (c["writer_pid"], c["writer_alive"]) == (pid, True)
        if kind != "seqlock_f64":  # a bare double carries no time
            assert 0 <= c["last_store_age_s"] < 30, c
    assert listed[writers.name("stream")]["key_field"] == "stamp"
    assert listed[writers.name("stream")]["slots"] == cw.STREAM_CAPACITY

    table = velmora("ls", writers.prefix).stdout.splitlines()
    assert table[0].split()[:3] == ["NAME", "KIND", "TYPE"]
    assert len(table) == 1 + len(KINDS)
    assert any(line.startswith(writers.name("rec")) and f"{pid} (alive)" in line for line in table)


def test_ls_tells_a_never_written_original_channel_from_a_written_one(shm_name):
    """A reader of an original class creates a missing (mistyped) name, zero-filled: it
    reads 0.0 as if a writer had stored it. ls tells the two apart."""
    written, mistyped = f"{shm_name}_pose", f"{shm_name}_pos"
    with v.SeqlockWriterStampedF64(written) as w, v.SeqlockReaderStampedF64(mistyped) as r:
        w.store(v.stamp_f64(1.0, seq=1))
        assert r.load().data == 0.0
        listed = {c["name"]: c for c in json.loads(velmora("ls", shm_name, "--json").stdout)}
        assert listed[mistyped]["never_written"] and listed[mistyped]["stores"] == 0
        assert not listed[written]["never_written"] and listed[written]["stores"] == 1
        table = velmora("ls", shm_name).stdout
        assert "never written" in next(line for line in table.splitlines() if line.startswith(mistyped + " "))
        assert "never written" not in next(
            line for line in table.splitlines() if line.startswith(written + " ")
        )
        assert "no writer has ever stored" in velmora("info", mistyped).stdout


def test_ls_and_info_see_a_killed_writer_as_gone(writers):
    writers.write(3, 1000)
    pid = writers.proc.pid
    writers.proc.send_signal(signal.SIGKILL)
    writers.proc.wait(timeout=TIMEOUT)
    c = json.loads(velmora("info", writers.name("rec"), "--json").stdout)
    assert (c["writer_pid"], c["writer_alive"], c["holders"], c["stores"]) == (pid, False, [], 3)
    assert f"{pid} (gone)" in velmora("info", writers.name("rec")).stdout


@pytest.mark.parametrize(
    "bad, message",
    [("no_such_channel_here", "no channel named"), ("x/../y", "no channel named")],
)
def test_info_of_a_missing_name_fails_clearly(bad, message):
    done = velmora("info", bad, check=False)
    assert done.returncode != 0 and message in done.stderr and "Traceback" not in done.stderr


def test_a_file_that_is_not_a_channel_is_listed_as_unknown(shm_name):
    path = f"/dev/shm/{shm_name}_junk"
    with open(path, "wb") as junk:
        junk.write(b"\x01" * 100)
    c = json.loads(velmora("info", f"{shm_name}_junk", "--json").stdout)
    assert c["kind"] == "unknown" and c["problem"]
    done = velmora("echo", f"{shm_name}_junk", "--count", "1", check=False)
    assert done.returncode != 0 and "Traceback" not in done.stderr


# suffix: the k of a sample from its echoed JSON value, and whether every sample must arrive
ECHOED = {
    "imu": (lambda value: (int(value[1]), value[2] == cw.imu_data(int(value[1]))), True),
    "stream": (lambda value: (value[0] - 1000, value[1] == (value[0] - 1000) / 2), True),
    "pose": (lambda value: (int(value[1]), value[2] == cw.pose_data(int(value[1]))), False),
    "rec": (lambda value: (value[0], value[1] == [value[0], value[0] + 1, value[0] + 2]), False),
    "cell": (lambda value: (int(value - 0.5), True), False),
    "ring": (lambda value: None, False),
}


@pytest.mark.parametrize("suffix", list(ECHOED))
def test_echo_prints_each_record_as_it_arrives(writers, suffix):
    n = 40
    name = writers.name(suffix)
    decode, lossless = ECHOED[suffix]
    # a latest-value reader may see fewer stores than were made: it stops on the duration
    echo = start_velmora("echo", name, "--json", "--count", n, "--duration", 20 if lossless else 6)
    wait_until_held([name], echo.pid)
    writers.write(n, 200)
    out, err = echo.communicate(timeout=TIMEOUT)
    assert echo.returncode == 0, err
    lines = [json.loads(line) for line in out.splitlines()]
    if suffix == "ring":
        ks = [line["frame_number"] for line in lines]
        assert all(f"min={k % 251} max={k % 251}" in line["summary"] for k, line in zip(ks, lines))
    else:
        decoded = [decode(line["value"]) for line in lines]
        assert all(ok for _, ok in decoded), decoded
        ks = [k for k, _ in decoded]
    assert ks == sorted(set(ks)) and ks[-1] == n - 1, ks
    if lossless:
        assert ks == list(range(n))


# A store that lands between echo's wake and its load: the value shown is the newer
# one, so the next wait must wait past the newer store, or that value shows twice.
@pytest.mark.parametrize("kind", ["record", "cell"])
def test_a_store_after_the_wake_is_shown_once(shm_name, kind):
    if kind == "record":
        w, r = v.RecordWriter(shm_name, "<f8"), v.RecordReader(shm_name)
    else:
        w, r = v.SeqlockWriterF64(shm_name), v.SeqlockReaderF64(shm_name)
    with w, r:
        w.store(1.0)
        woke_at = r.sequence()
        w.store(2.0)
        counter, value = follow._newest(r, woke_at)
        assert value == 2.0
        assert r.wait(counter, timeout=0.05) is None


def test_echo_follows_a_double_buffer_frame_by_frame(shm_name):
    w = Writers(shm_name, "--double-buffer")
    try:
        name = w.name("cam")
        echo = start_velmora("echo", name, "--count", 1, "--duration", 30)
        wait_until_held([name], echo.pid)
        w.write(3, 5)
        out, err = echo.communicate(timeout=TIMEOUT)
        assert echo.returncode == 0, err
        # one whole frame: all its pixels equal its number's value
        (line,) = out.splitlines()
        k = int(line.split("frame=")[1].split()[0])
        assert f"min={k % 251} max={k % 251}" in line and "(2160, 3840, 3)" in line
    finally:
        w.close()


def test_echo_refuses_a_producer_consumer_channel(shm_name):
    with pixelswap.ProducerConsumer(shm_name):
        done = velmora("echo", shm_name, "--count", "1", check=False)
    assert done.returncode != 0 and "consumer" in done.stderr and "Traceback" not in done.stderr


def test_hz_measures_the_rate_and_its_jitter(writers):
    name = writers.name("imu")
    hz = start_velmora("hz", name, "--json", "--window", 1, "--duration", 4)
    wait_until_held([name], hz.pid)
    writers.write(300, 100)
    out, err = hz.communicate(timeout=TIMEOUT)
    assert hz.returncode == 0, err
    reports = [json.loads(line) for line in out.splitlines()]
    assert sum(r["samples"] for r in reports) >= 300
    busy = [r for r in reports if r["samples"] > 50]
    assert busy, reports
    for r in busy:
        # timed by the records' own stamps: 10 ms apart give or take a busy machine
        assert 0.007 < r["mean_interval_s"] < 0.015, r
        assert r["jitter_s"] < 0.01 and r["lost"] == 0, r


def test_rm_refuses_while_held_and_removes_with_force_or_once_free(shm_name):
    w = Writers(shm_name, "--double-buffer")
    names = [w.name(s) for s in ("rec", "cam", "cell")]
    try:
        done = velmora("rm", names[0], check=False)
        assert done.returncode == 1 and str(w.proc.pid) in done.stderr
        assert os.path.exists(f"/dev/shm/{names[0]}")
        velmora("rm", "--force", names[0])
        assert not os.path.exists(f"/dev/shm/{names[0]}")
    finally:
        w.proc.kill()
        w.proc.wait(timeout=TIMEOUT)
    velmora("rm", names[1], names[2])
    leftovers = [e for e in os.listdir("/dev/shm") if e.startswith(shm_name)]
    assert not [e for e in leftovers if e.startswith((names[1], names[2]))], leftovers


def test_record_keeps_every_record_and_frame_and_play_writes_them_back(writers, tmp_path):
    n = 200
    suffixes = ["pose", "imu", "rec", "stream", "ring", "cell"]
    names = [writers.name(s) for s in suffixes]
    output = tmp_path / "run.mcap"
    recorder = start_velmora("record", *names, "-o", output, "--duration", 8, "--count", n)
    wait_until_held(names, recorder.pid)
    started = time.monotonic_ns()
    writers.write(n, 200)
    _, err = recorder.communicate(timeout=TIMEOUT)
    assert recorder.returncode == 0, err

    with open(output, "rb") as f:
        reader = make_reader(f)
        summary = reader.get_summary()
        topics = {c.topic: c for c in summary.channels.values()}
        assert set(topics) == set(names)
        got = {name: [] for name in names}
        for schema, channel, message in reader.iter_messages():
            got[channel.topic].append((schema, channel, message))

    def records(suffix):
        (schema, channel, _), *_ = got[writers.name(suffix)]
        dtype_text = json.loads(schema.data)["dtype"]
        assert channel.metadata["dtype"] == dtype_text
        dtype = np.dtype(ast.literal_eval(dtype_text)) if dtype_text.startswith("[") else np.dtype(dtype_text)
        return [np.frombuffer(m.data, dtype)[0] for _, _, m in got[writers.name(suffix)]]

    # lossless kinds: every record, in order, to the bit
    imu = records("imu")
    assert [int(r["sequence"]) for r in imu] == list(range(n))
    assert all(r["data"] == cw.imu_data(k) for k, r in enumerate(imu))
    assert [r.tobytes() for r in records("stream")] == [cw.stream_value(k).tobytes() for k in range(n)]
    # latest-value kinds: what they saw is whole and in order, the last one included
    pose = records("pose")
    assert all(r["data"] == cw.pose_data(int(r["sequence"])) for r in pose)
    assert int(pose[-1]["sequence"]) == n - 1
    rec = records("rec")
    assert all(r.tobytes() == cw.record_value(int(r["t"])).tobytes() for r in rec)
    assert int(rec[-1]["t"]) == n - 1
    cells = [float(x) for x in records("cell")]
    assert cells == sorted(cells) and cells[-1] == cw.cell_value(n - 1)
    # timestamps kept: a stamped record's log time is its own stamp
    cw_stamped = np.dtype(ast.literal_eval(topics[writers.name("imu")].metadata["dtype"]))
    for _, _, message in got[writers.name("imu")]:
        record = np.frombuffer(message.data, cw_stamped)[0]
        assert message.log_time == int(record["timestamp_ns"]) >= started

    # frames: foxglove.RawImage JSON messages that a viewer decodes by their own fields
    frames = got[writers.name("ring")]
    assert {schema.name for schema, _, _ in frames} == {"foxglove.RawImage"}
    numbers = []
    for _, channel, message in frames:
        image = json.loads(message.data)
        assert channel.message_encoding == "json"
        assert (image["height"], image["width"], image["encoding"], image["step"]) == (48, 64, "rgb8", 64 * 3)
        pixels = np.frombuffer(base64.b64decode(image["data"]), np.uint8).reshape(cw.RING_SHAPE)
        k = message.sequence
        assert np.array_equal(pixels, cw.ring_value(k))
        stamp = image["timestamp"]["sec"] * 10**9 + image["timestamp"]["nsec"]
        assert stamp == message.log_time >= started
        numbers.append(k)
    assert numbers == sorted(set(numbers)) and numbers[-1] == n - 1

    # play: the names are free once the writer has gone; a reader then finds the records
    writers.close()
    stream_times = [m.log_time for _, _, m in got[writers.name("stream")]]
    span = (stream_times[-1] - stream_times[0]) / 1e9
    player = start_velmora("play", output, "--rate", 2, "--hold", 30)
    stream_name = writers.name("stream")
    deadline = time.monotonic() + TIMEOUT
    first_seen = None
    stream_reader = None
    while True:
        assert time.monotonic() < deadline and player.poll() is None, player.communicate()
        if stream_reader is None:
            try:
                stream_reader = v.RecordStreamReader(stream_name)
            except RuntimeError:  # not made yet
                time.sleep(0.01)
                continue
        written = stream_reader.total_writes()
        if written >= 1 and first_seen is None:
            first_seen = time.monotonic()
        if written == n:
            break
        time.sleep(0.005)
    took = time.monotonic() - first_seen
    stream_reader.close()
    assert took > span / 2 * 0.7, (took, span)  # the recorded pace, twice as fast
    with (
        v.RecordStreamReader(stream_name) as stream_reader,
        v.CyclicBufferReaderStampedF64(writers.name("imu")) as imu_reader,
        v.RecordReader(writers.name("rec")) as rec_reader,
        pixelswap.FrameRingReader(writers.name("ring")) as ring_reader,
    ):
        time.sleep(0.2)
        player.send_signal(signal.SIGTERM)
        player.communicate(timeout=TIMEOUT)
        records_back, missed, _ = stream_reader.read_since(0)
        assert missed == 0
        assert records_back.tobytes() == b"".join(cw.stream_value(k).tobytes() for k in range(n))
        assert [s.sequence for s in imu_reader.read_since(n - 32)[0]] == list(range(n - 32, n))
        assert rec_reader.load().tobytes() == cw.record_value(n - 1).tobytes()
        with ring_reader.latest() as pixels:
            assert np.array_equal(pixels, cw.ring_value(n - 1))


def test_play_refuses_names_that_live_processes_hold(writers, tmp_path):
    name = writers.name("rec")
    output = tmp_path / "one.mcap"
    recorder = start_velmora("record", name, "-o", output, "--count", 3, "--duration", 20)
    wait_until_held([name], recorder.pid)
    writers.write(3, 100)
    assert recorder.wait(timeout=TIMEOUT) == 0
    done = velmora("play", output, check=False)
    assert done.returncode != 0 and str(writers.proc.pid) in done.stderr and "Traceback" not in done.stderr


@pytest.mark.parametrize("command", ["ls", "info", "echo", "hz", "rm", "record", "play"])
def test_every_subcommand_has_help(command):
    done = velmora(command, "--help")
    assert done.stdout.startswith(f"usage: velmora {command}") and len(done.stdout.splitlines()) > 4


def test_a_double_buffer_recording_keeps_frame_numbers_and_image_timestamps(shm_name, tmp_path):
    w = Writers(shm_name, "--double-buffer")
    name = w.name("cam")
    output = tmp_path / "cam.mcap"
    try:
        recorder = start_velmora("record", name, "-o", output, "--count", 2, "--duration", 30)
        wait_until_held([name], recorder.pid)
        w.write(4, 4)
        _, err = recorder.communicate(timeout=TIMEOUT)
        assert recorder.returncode == 0, err
    finally:
        w.close()
    with open(output, "rb") as f:
        messages = [(s, m) for s, _, m in make_reader(f).iter_messages()]
    assert len(messages) == 2
    for schema, message in messages:
        image = json.loads(message.data)
        k = message.sequence  # the frame's own number
        assert schema.name == "foxglove.RawImage" and image["encoding"] == "rgb8"
        assert (
            image["timestamp"]["sec"] * 10**9 + image["timestamp"]["nsec"] == 10 * k
        )  # the frame's own stamp
        pixels = np.frombuffer(base64.b64decode(image["data"]), np.uint8)
        assert pixels.size == 2160 * 3840 * 3 and pixels.min() == pixels.max() == k % 251

    player = start_velmora("play", output, "--rate", 0, "--hold", 30)
    try:
        deadline = time.monotonic() + TIMEOUT
        last = messages[-1][1].sequence
        while True:
            assert time.monotonic() < deadline and player.poll() is None, player.communicate()
            if os.path.exists(f"/dev/shm/{name}_lock"):
                with pixelswap.DoubleBufferShm(name) as viewer:
                    snapshot = viewer.load()
                    viewer.wait(timeout=10)
                    if snapshot.frame_number() == last:
                        assert snapshot.timestamp() == 10 * last
                        assert int(snapshot.get_data()[0, 0, 0]) == last % 251
                        break
            time.sleep(0.05)
    finally:
        player.send_signal(signal.SIGTERM)
        player.communicate(timeout=TIMEOUT)
