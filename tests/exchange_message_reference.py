#!/usr/bin/env python3
"""A decoder of the block exchange's messages (exchange/1), written from
docs/protocol.md section 11 alone, for exchange_message_test to compare with
the C++ decoder: it shows that the document is enough to read what a node
sends.

Reads each line of CASES (the hex of the bytes of one whole message, length
prefix included; "-" for no bytes) and writes one line per case to OUT: the
message as described below, or "refused" when the bytes are not exactly one
message the document allows. Before them, for each worked example of DOC
(a line "<!-- exchange: NAME -->" and the next fenced block of hex, "#"
comments left out), a line "example NAME <description>".

Descriptions:
  WANTLIST full=<0|1> entries=<n>[ <flags>/<priority>/<cid hex>]...
  HAVE <cid hex>
  DONT_HAVE <cid hex>
  BLOCK <cid hex> <size> <bytes hex>

Usage: exchange_message_reference.py DOC CASES OUT
"""

import sys

MESSAGE_MAX = 1048727
BLOCK_MAX = 1048576
ENTRIES_MAX = 1024
CID_MAX = 149
WANTLIST, HAVE, DONT_HAVE, BLOCK = 1, 2, 3, 4
NAMES = {HAVE: "HAVE", DONT_HAVE: "DONT_HAVE"}


class Refused(Exception):
    pass


def varint(data, at):
    """An unsigned varint (LEB128: 7 bits a byte, low first) at `at`, in its
    shortest form and at most 9 bytes long."""
    value = 0
    shift = 0
    start = at
    while True:
        if at >= len(data):
            raise Refused("varint cut short")
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    if at - start > 1 and data[at - 1] == 0:
        raise Refused("varint not minimal")
    if at - start > 9:
        raise Refused("varint over 9 bytes")
    return value, at


def check_cid(cid):
    """A CID's binary form, parsed whole: version 0 is the 34-byte multihash
    (SHA2-256: 0x12 0x20 and 32 bytes); version 1 is varint 1, varint codec,
    then the multihash (varint function, varint digest length, a digest of 1
    to 128 bytes). Varints: shortest form, at most 9 bytes."""
    if len(cid) == 34 and cid[0] == 0x12 and cid[1] == 0x20:
        return
    version, at = varint(cid, 0)
    if version != 1:
        raise Refused("CID version")
    _codec, at = varint(cid, at)
    _function, at = varint(cid, at)
    length, at = varint(cid, at)
    if not 1 <= length <= 128 or len(cid) - at != length:
        raise Refused("digest length")


def read_cid(body, at):
    """A CID behind its length byte (1 to 149); returns it and what follows."""
    if at >= len(body):
        raise Refused("no CID length")
    n = body[at]
    at += 1
    if not 1 <= n <= CID_MAX:
        raise Refused("CID length")
    if at + n > len(body):
        raise Refused("CID cut short")
    cid = body[at:at + n]
    check_cid(cid)
    return cid, at + n


def describe(data):
    if len(data) < 4:
        raise Refused("no length")
    length = int.from_bytes(data[:4], "big")
    if not 1 <= length <= MESSAGE_MAX:
        raise Refused("length out of range")
    if len(data) - 4 != length:
        raise Refused("not one message")
    kind = data[4]
    body = data[5:]
    if kind == WANTLIST:
        if len(body) < 3:
            raise Refused("wantlist head")
        flags = body[0]
        if flags & ~0x01:
            raise Refused("list flags")
        count = int.from_bytes(body[1:3], "big")
        if count > ENTRIES_MAX:
            raise Refused("too many entries")
        if count == 0 and not flags & 0x01:
            raise Refused("no entries without FULL")
        at = 3
        entries = []
        for _ in range(count):
            if at + 5 > len(body):
                raise Refused("entry cut short")
            entry_flags = body[at]
            priority = int.from_bytes(body[at + 1:at + 5], "big")
            if entry_flags & ~0x07:
                raise Refused("entry flags")
            if entry_flags & 0x01 and (entry_flags != 0x01 or priority != 0):
                raise Refused("cancel with flags or priority")
            cid, at = read_cid(body, at + 5)
            entries.append("%d/%d/%s" % (entry_flags, priority, cid.hex()))
        if at != len(body):
            raise Refused("bytes after the entries")
        return " ".join(["WANTLIST full=%d entries=%d" % (flags & 1, count)] + entries)
    if kind in (HAVE, DONT_HAVE):
        cid, at = read_cid(body, 0)
        if at != len(body):
            raise Refused("bytes after the CID")
        return "%s %s" % (NAMES[kind], cid.hex())
    if kind == BLOCK:
        cid, at = read_cid(body, 0)
        block = body[at:]
        if len(block) > BLOCK_MAX:
            raise Refused("block over 1 MiB")
        return "BLOCK %s %d %s" % (cid.hex(), len(block), block.hex())
    raise Refused("type")


def verdict(data):
    try:
        return describe(data)
    except Refused:
        return "refused"


def examples(doc):
    """Each worked example of section 11: its name and its bytes."""
    found = []
    name = None
    hex_text = None
    with open(doc, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("<!-- exchange: "):
                name = line[len("<!-- exchange: "):line.index(" -->")]
            elif line.startswith("```") and name is not None:
                if hex_text is None:
                    hex_text = ""
                else:
                    found.append((name, bytes.fromhex(hex_text)))
                    name = None
                    hex_text = None
            elif hex_text is not None:
                hex_text += line.split("#", 1)[0].replace(" ", "")
    return found


def main():
    doc, cases, out = sys.argv[1:4]
    lines = []
    for name, data in examples(doc):
        lines.append("example %s %s" % (name, verdict(data)))
    with open(cases, encoding="ascii") as f:
        for line in f:
            text = line.strip()
            lines.append(verdict(b"" if text == "-" else bytes.fromhex(text)))
    with open(out, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
