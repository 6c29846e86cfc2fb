"""How stress readers learn to stop: the test writes a line "stop K" to their standard
input, K being the number of records written, and each reader's last check is against
it."""

import select
import sys


def stop_requested():
    return bool(select.select([sys.stdin], [], [], 0)[0])


def final_count():
    return int(sys.stdin.readline().split()[1])


def ready():
    print("ready", flush=True)
