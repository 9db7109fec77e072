#!/usr/bin/env python3
"""Writes random byte strings and their texts in every multibase base, as
computed by Python's standard library, for multibase_test to compare with.

Usage: multibase_vectors.py OUTPUT

One line per byte string, seven fields separated by one space: the bytes in
hexadecimal, then their Base16 (lower case), Base32 (RFC 4648, lower case),
Base36, Base58 (Bitcoin alphabet), Base64 and Base64url (RFC 4648) texts,
without padding and without multibase prefix. An empty field is written as
".". Base16, Base32 and Base64 come from the base64 module; Base36 and
Base58 from Python's integers, one leading digit zero per leading zero byte.
The random generator has a fixed seed, so the file is the same on every run.
"""

import base64
import random
import sys

B36 = "0123456789abcdefghijklmnopqrstuvwxyz"
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def big_base(data, alphabet):
    zeros = len(data) - len(data.lstrip(b"\0"))
    n = int.from_bytes(data, "big")
    digits = ""
    while n > 0:
        n, d = divmod(n, len(alphabet))
        digits = alphabet[d] + digits
    return alphabet[0] * zeros + digits


def texts(data):
    return [
        base64.b16encode(data).decode().lower(),
        base64.b32encode(data).decode().rstrip("=").lower(),
        big_base(data, B36),
        big_base(data, B58),
        base64.b64encode(data).decode().rstrip("="),
        base64.urlsafe_b64encode(data).decode().rstrip("="),
    ]


def main():
    rng = random.Random(20261222)
    inputs = [b"", b"\0", b"\0\0\xff", b"\xff" * 37]
    for n in range(0, 80):
        for _ in range(6):
            data = bytearray(rng.getrandbits(8) for _ in range(n))
            if n > 0 and rng.random() < 0.25:
                zeros = rng.randrange(1, n + 1)
                data[:zeros] = bytes(zeros)
            inputs.append(bytes(data))
    with open(sys.argv[1], "w", encoding="ascii") as out:
        for data in inputs:
            fields = [data.hex()] + texts(data)
            out.write(" ".join(f if f else "." for f in fields) + "\n")


if __name__ == "__main__":
    main()
