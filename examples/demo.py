"""The velmora tour: every piece runs between real processes, one after another."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import frames_double_buffer  # noqa: E402
import pose_seqlock  # noqa: E402
import signal_timeseries  # noqa: E402

PIECES = [
    (pose_seqlock, 4.0),
    (signal_timeseries, 4.0),
    (frames_double_buffer, 4.0),
]


def main() -> int:
    print("velmora demo: producer and consumer processes on this host\n")
    failed = []
    for piece, duration in PIECES:
        stats = piece.run(duration=duration)
        print(piece.report(stats), flush=True)
        if not piece.healthy(stats):
            failed.append(piece.__name__)
    print("\nall records consistent" if not failed else f"\nFAILED: {', '.join(failed)}")
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
