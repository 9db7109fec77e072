#!/usr/bin/env python3
"""Frames of the peer protocol and their verdicts, for net_frame_test, decided
here from docs/protocol.md (sections 3 and 4) independently of the C++ code.

Writes one line per case: the hex of the bytes, then the verdict of a
decoder that reads the first frame of them: "1 <size>" (a frame of that many
bytes), "0" (the bytes end before the frame does) or "-1 <code>" (refused,
with the wire error code: 1 PROTOCOL, 2 FRAME_SIZE). Cases are drawn from a
fixed seed: valid frames of every type, then each mutated (a byte changed,
cut, lengthened) so that every rule is met and broken.

Usage: net_frame_reference.py OUTPUT
"""

import random
import struct
import sys

PROTOCOL, FRAME_SIZE = 1, 2
PAYLOAD_MAX = 16384


def verdict(data):
    """The decoder of sections 3 and 4, written from the document."""
    if len(data) < 8:
        return "0"
    ftype, flags, length, stream = struct.unpack(">BBHI", data[:8])
    if ftype > 5:
        return "-1 %d" % PROTOCOL
    if length > PAYLOAD_MAX:
        return "-1 %d" % FRAME_SIZE
    if stream & 0x80000000:
        return "-1 %d" % PROTOCOL
    allowed = 1 if ftype in (0, 4) else 0
    if flags & ~allowed:
        return "-1 %d" % PROTOCOL
    if ftype in (0, 1, 2) and stream == 0:
        return "-1 %d" % PROTOCOL
    if ftype in (4, 5) and stream != 0:
        return "-1 %d" % PROTOCOL
    if ftype == 0 and length == 0 and not flags & 1:
        return "-1 %d" % PROTOCOL
    sizes = {1: (1, 64), 2: (4, 4), 3: (4, 4), 4: (8, 8), 5: (8, 264)}
    if ftype in sizes and not sizes[ftype][0] <= length <= sizes[ftype][1]:
        return "-1 %d" % FRAME_SIZE
    if len(data) < 8 + length:
        return "0"
    payload = data[8:8 + length]
    if ftype == 1 and not all(0x21 <= b <= 0x7E for b in payload):
        return "-1 %d" % PROTOCOL
    if ftype == 3:
        (inc,) = struct.unpack(">I", payload)
        if inc == 0 or inc > 0x7FFFFFFF:
            return "-1 %d" % PROTOCOL
    if ftype == 5:
        (_, last) = struct.unpack(">II", payload[:8])
        if last > 0x7FFFFFFF or not all(0x20 <= b <= 0x7E for b in payload[8:]):
            return "-1 %d" % PROTOCOL
    return "1 %d" % (8 + length)


def frame(ftype, flags, stream, payload):
    return struct.pack(">BBHI", ftype, flags, len(payload), stream) + payload


def valid_frames(rng):
    text = lambda lo, hi, n: bytes(rng.randint(lo, hi) for _ in range(n))
    return [
        frame(0, rng.choice([0, 1]), rng.randint(1, 0x7FFFFFFF), rng.randbytes(rng.randint(1, 300))),
        frame(0, 1, rng.randint(1, 9), b""),
        frame(0, 0, 1, rng.randbytes(PAYLOAD_MAX if rng.random() < 0.1 else rng.randint(1, 40))),
        frame(1, 0, rng.randint(1, 99), text(0x21, 0x7E, rng.randint(1, 64))),
        frame(2, 0, rng.randint(1, 99), struct.pack(">I", rng.randint(0, 12))),
        frame(3, 0, rng.randint(0, 99), struct.pack(">I", rng.randint(1, 0x7FFFFFFF))),
        frame(4, rng.choice([0, 1]), 0, rng.randbytes(8)),
        frame(5, 0, 0, struct.pack(">II", rng.randint(0, 12), rng.randint(0, 0x7FFFFFFF))
              + text(0x20, 0x7E, rng.randint(0, 256))),
    ]


def mutations(rng, good):
    yield good
    yield good + rng.randbytes(rng.randint(1, 20))  # a frame, then more bytes
    yield good[:rng.randint(0, len(good) - 1)]  # cut
    for _ in range(12):
        b = bytearray(good)
        at = rng.randrange(min(len(b), 24))
        b[at] = rng.choice([0, 1, 2, 3, 4, 5, 6, 0x20, 0x7E, 0x7F, 0x80, 0xFF, rng.randrange(256)])
        yield bytes(b)


def main():
    rng = random.Random(20270103)
    lines = []
    for _ in range(60):
        for good in valid_frames(rng):
            for case in mutations(rng, good):
                lines.append("%s %s" % (case.hex() or "-", verdict(case)))
    with open(sys.argv[1], "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
