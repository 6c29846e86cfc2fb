"""Two hosts exchanging a pose stream and 4K frames through two bridges.

The "hosts" are two network and mount namespaces joined by a veth pair, each with its
own /dev/shm (needs root); where they cannot be made, the demo says so and uses
loopback. Host a publishes a pose at 1 kHz and camera frames at 30 fps into local
channels; its bridge exports them. The bridge on host b imports them into channels of
the same names, where ordinary readers look at them.

    python examples/bridge_demo.py --duration 8
"""

import argparse
import importlib.util
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from bridge.hosts import Hosts, Lines, namespaces_unavailable, start_pair  # noqa: E402

POSE_PUBLISHER = """
import sys, time
import velmora_py as v
pose = v.SeqlockWriterStampedF64("demo_pose")
print("ready", flush=True)
sys.stdin.readline()
end = time.monotonic() + float(sys.argv[1])
seq, next_at = 0, time.monotonic()
while time.monotonic() < end:
    seq += 1
    pose.store(v.stamp_f64(seq * 1e-3, seq))
    next_at += 1e-3
    time.sleep(max(0.0, next_at - time.monotonic()))
print(f"host a: published {seq} poses", flush=True)
sys.stdin.read()
pose.close()
"""

CAMERA = """
import sys, time
import numpy as np
import pixelswap, velmora_py as v
camera = pixelswap.DoubleBufferShm("demo_cam")
image = pixelswap.Image4K_RGB()
y, x = np.mgrid[0:2160, 0:3840]
frames = [np.repeat(((x + y + 40 * k) // 16 % 256).astype(np.uint8)[..., None], 3, axis=2) for k in range(4)]
print("ready", flush=True)
sys.stdin.readline()
end = time.monotonic() + float(sys.argv[1])
frame, next_at = 0, time.monotonic()
while time.monotonic() < end:
    frame += 1
    image.set_data(frames[frame % 4])
    image.frame_number = frame
    image.timestamp = v.monotonic_now_ns()
    camera.store(image)
    next_at += 1 / 30
    time.sleep(max(0.0, next_at - time.monotonic()))
print(f"host a: stored {frame} camera frames", flush=True)
sys.stdin.read()
camera.close()
"""

VIEWER = """
import sys, time
import pixelswap, velmora_py as v
pose = v.SeqlockReaderStampedF64("demo_pose")
delay = v.SeqlockReaderStampedF64("demo_pose_delay")
camera = pixelswap.DoubleBufferShm("demo_cam")
print("ready", flush=True)
end = time.monotonic() + float(sys.argv[1])
poses = frames = last_frame = last_seq = 0
frame_delay = float("nan")
next_report = time.monotonic() + 1
while time.monotonic() < end:
    record = pose.load()
    if record.sequence != last_seq:
        poses += 1
        last_seq = record.sequence
    snapshot = camera.load()
    camera.wait()
    if snapshot.frame_number() != last_frame:
        frames += 1
        last_frame = snapshot.frame_number()
        frame_delay = (v.monotonic_now_ns() - snapshot.timestamp()) / 1e6
    if time.monotonic() >= next_report:
        next_report += 1
        print(f"host b: pose #{record.sequence} = {record.data:.3f} (bridge delay "
              f"{delay.load().data * 1e3:.2f} ms), frame #{last_frame} "
              f"(camera to viewer {frame_delay:.0f} ms); seen {poses} poses, {frames} frames",
              flush=True)
    time.sleep(0.001)
for channel in (pose, delay, camera):
    channel.close()
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--duration", type=float, default=8.0)
    args = parser.parse_args()
    if importlib.util.find_spec("zenoh") is None:
        print(
            "bridge_demo: the bridge needs the Python package eclipse-zenoh: "
            "pip install 'velmora[bridge]' (make demo-bridge installs it)",
            file=sys.stderr,
        )
        return 1
    why = namespaces_unavailable()
    if why:
        print(f"namespaces unavailable ({why}): both hosts run on this one, over loopback")
    hosts = Hosts("loopback" if why else "netns")
    if not why:
        print(
            f"host a at {hosts.a.address}, host b at {hosts.b.address}, joined by a veth pair; "
            "each has its own /dev/shm"
        )

    def name(n):
        return hosts.local(n, hosts.b)

    procs, bridges = [], []
    try:
        # Inside the try: the namespaces' holders must go even when a bridge cannot start.
        a, b = start_pair(
            hosts,
            ["seqlock_stamped_f64:demo_pose", 'double_buffer:demo_cam,compression="lz4"'],
            [
                f'seqlock_stamped_f64:demo_pose={name("demo_pose")},delay_cell="{name("demo_pose")}_delay"',
                f'double_buffer:demo_cam={name("demo_cam")},compression="lz4"',
            ],
            "demo",
        )
        bridges = [a, b]
        viewer_code = (
            VIEWER.replace('"demo_pose"', repr(name("demo_pose")))
            .replace('"demo_pose_delay"', repr(name("demo_pose") + "_delay"))
            .replace('"demo_cam"', repr(name("demo_cam")))
        )
        publishers = [
            hosts.a.popen([sys.executable, "-c", code, str(args.duration)])
            for code in (POSE_PUBLISHER, CAMERA)
        ]
        viewer = hosts.b.popen([sys.executable, "-c", viewer_code, str(args.duration + 1)])
        procs = [*publishers, viewer]
        publisher_lines = [Lines(p, "publisher") for p in publishers]
        viewer_lines = Lines(viewer, "viewer")
        assert all(lines.next(60) == "ready" for lines in publisher_lines)
        assert viewer_lines.next(60) == "ready"
        a.expect("matched", "demo/demo_cam")
        for publisher in publishers:
            publisher.stdin.write("go\n")
            publisher.stdin.flush()
        end = time.monotonic() + args.duration + 1
        while time.monotonic() < end:
            try:
                print(viewer_lines.next(max(0.1, end - time.monotonic() + 1)))
            except AssertionError:
                break
        for lines in publisher_lines:
            print(lines.next(30))
        for bridge, side in ((b, "b"), (a, "a")):
            for (direction, key), counters in bridge.stop().items():
                shown = {k: v for k, v in counters.items() if k not in ("direction", "key", "name", "kind")}
                print(f"bridge on {side}: {direction} {key}: {json.dumps(shown)}")
        return 0
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
        for bridge in bridges:
            bridge.kill()
        hosts.close()


if __name__ == "__main__":
    sys.exit(main())
