"""The velmora tour: every piece run between real processes, one after another."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import pose_seqlock  # noqa: E402


def main() -> int:
    print("velmora demo: producer and consumer processes on this host\n")
    pose = pose_seqlock.run(duration=5.0)
    print(pose_seqlock.report(pose))
    failures = pose["torn"] + (pose["seen"] == 0)
    print("\nall records consistent" if not failures else "\nFAILED: inconsistent records")
    return 1 if failures else 0


if __name__ == "__main__":
    raise SystemExit(main())
