"""Key lookups of a record stream, asked on the exporting host and from afar, for
bridge tests to compare.

    python lookups.py keep NAME            on the exporting host: the stream's writer
    python lookups.py ask KEY ENDPOINT     on the other host: a RemoteRecordStream

Each says "ready", then reads commands, one a line, until its input ends. Both answer
"look" with one JSON line: every lookup of LOOKUPS, each answer described by
``described`` (the class, dtype, shape and bytes of each record, so that two answers
are equal only when they are the same values of the same types). The keeper also
takes "fill" (writes the stream's records), "remake" (removes the name and makes a
stream of another type and capacity under it) and "remake same" (makes it again as it
was, with SECOND_COUNT records) and says "done" after each.
"""

import json
import sys

import numpy as np

import velmora_py as v

BASE = 1_000_000_000
# A structured record with padding after `flag` and at the end, and subarray fields;
# the padding bytes are filled with a mark, which must arrive as it was written.
FIRST = np.dtype(
    [("t", "=u8"), ("flag", "u1"), ("pos", "<f8", (3,)), ("cov", ">f4", (2, 3)), ("id", "<i2")],
    align=True,
)
FIRST_CAPACITY, FIRST_COUNT = 16, 20  # keys BASE + 5_000 .. BASE + 20_000 remain
SECOND = np.dtype([("t", "=u8"), ("v", ">i4", (2, 2))])
SECOND_CAPACITY, SECOND_COUNT = 4, 6

LOOKUPS = [
    ("find_closest", 0),
    ("find_closest", BASE + 4_000),  # before the oldest record still held
    ("find_closest", BASE + 5_000),  # the oldest, exactly
    ("find_closest", BASE + 10_000),
    ("find_closest", BASE + 10_400),  # between two, nearer the older
    ("find_closest", BASE + 10_500),  # half-way: the tie rule
    ("find_closest", BASE + 20_000),  # the newest, exactly
    ("find_closest", BASE + 1_000_000),  # after the newest
    ("find_closest", 2**64 - 1),
    ("find_closest", BASE + 10_400, 399),  # too far
    ("find_closest", BASE + 10_400, 400),
    ("find_closest", BASE + 10_000, 0),
    ("find_interpolation_pair", BASE + 4_000),
    ("find_interpolation_pair", BASE + 5_000),
    ("find_interpolation_pair", BASE + 10_000),
    ("find_interpolation_pair", BASE + 10_250),
    ("find_interpolation_pair", BASE + 20_000),
    ("find_interpolation_pair", BASE + 20_001),
]


def records(dtype: np.dtype, count: int) -> np.ndarray:
    made = np.zeros(count, dtype)
    made.view(np.uint8)[:] = 0xA5
    i = np.arange(1, count + 1)
    made["t"] = BASE + i * 1_000
    for name in dtype.names[1:]:
        field = made[name]
        field[...] = (i * 7 - 50).reshape((count,) + (1,) * (field.ndim - 1)) % 100
    return made


def described(value):
    if value is None:
        return None
    if isinstance(value, tuple):
        before, after, alpha = value
        return {
            "class": "tuple",
            "before": described(before),
            "after": described(after),
            "alpha": [type(alpha).__name__, alpha],
        }
    return {
        "class": type(value).__name__,
        "dtype": str(value.dtype),
        "shape": list(np.shape(value)),
        "key": int(value["t"]),
        "bytes": value.tobytes().hex(),
    }


def look(lookups) -> list:
    answers = []
    for op, *args in LOOKUPS:
        try:
            answers.append(described(getattr(lookups, op)(*args)))
        except Exception as e:
            answers.append({"error": type(e).__name__, "message": str(e)})
    return answers


def say(obj) -> None:
    print(obj if isinstance(obj, str) else json.dumps(obj), flush=True)


def keep(name: str) -> None:
    writer = v.RecordStreamWriter(name, FIRST, capacity=FIRST_CAPACITY, key_field="t")
    reader = v.RecordStreamReader(name)
    say("ready")
    for line in sys.stdin:
        command = line.strip()
        if command == "look":
            say(look(reader))
            continue
        if command == "fill":
            for record in records(FIRST, FIRST_COUNT):
                writer.insert(record)
        elif command in ("remake", "remake same"):
            reader.close()
            writer.close()
            v.shm_remove(name)
            if command == "remake":
                writer = v.RecordStreamWriter(name, SECOND, capacity=SECOND_CAPACITY, key_field="t")
                writer.insert_many(records(SECOND, SECOND_COUNT))
            else:
                writer = v.RecordStreamWriter(name, FIRST, capacity=FIRST_CAPACITY, key_field="t")
                writer.insert_many(records(FIRST, SECOND_COUNT))
            reader = v.RecordStreamReader(name)
        say("done")
    reader.close()
    writer.close()


def ask(key: str, endpoint: str) -> None:
    from velmora_bridge import RemoteRecordStream

    with RemoteRecordStream(key, prefix="", connect=[endpoint], timeout=10) as stream:
        say("ready")
        for line in sys.stdin:
            if line.strip() == "look":
                say(look(stream))


if __name__ == "__main__":
    if sys.argv[1] == "keep":
        keep(sys.argv[2])
    else:
        ask(sys.argv[2], sys.argv[3])
