#!/usr/bin/env python3
"""A second, independent implementation of the file graph's import rules.

Written from the format description alone, with nothing but Python's standard
library, so that the tests can compare the C++ importer with something that
is not itself. It builds the same blocks (protobuf nodes holding file records,
raw leaves, directories) and prints the same identifiers.

  filegraph_reference.py selftest
      reproduces the worked examples and exits 0 when every one matches.
  filegraph_reference.py add [--cid-version 0|1] [--raw-leaves true|false]
                             [--chunker size-N] [--blocks FILE] PATH
      prints "added <cid> <name>" for PATH, children before parents, as the
      node's `add` does; a directory is walked in name order. With --blocks,
      every block made is also written to the file FILE, each as a line
      "<cid> <size>" followed by the block's bytes, so a test can compare them.
  filegraph_reference.py pattern N FILE
      writes N bytes, byte i being i % 251, to FILE.
"""

import base64
import collections
import hashlib
import os
import stat
import sys

CHUNK_SIZE = 262144
MAX_LINKS = 174
CODEC_PROTOBUF = 0x70
CODEC_RAW = 0x55
TYPE_DIRECTORY = 1
TYPE_FILE = 2
TYPE_SYMLINK = 4

B58_ALPHABET = b"123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def varint(n):
    out = bytearray()
    while True:
        low = n & 0x7F
        n >>= 7
        if n:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, data):
    return varint((number << 3) | 2) + varint(len(data)) + data


def base58(data):
    n = int.from_bytes(data, "big")
    digits = bytearray()
    while n:
        n, r = divmod(n, 58)
        digits.append(B58_ALPHABET[r])
    zeros = len(data) - len(data.lstrip(b"\0"))
    return (B58_ALPHABET[0:1] * zeros + bytes(reversed(digits))).decode()


class Cid:
    def __init__(self, version, codec, block):
        self.version = version
        self.codec = codec
        self.multihash = bytes([0x12, 0x20]) + hashlib.sha256(block).digest()

    def binary(self):
        if self.version == 0:
            return self.multihash
        return varint(1) + varint(self.codec) + self.multihash

    def text(self):
        if self.version == 0:
            return base58(self.multihash)
        return "b" + base64.b32encode(self.binary()).decode().lower().rstrip("=")


def file_record(kind, data=b"", filesize=None, blocksizes=()):
    out = field_varint(1, kind)
    if data:
        out += field_bytes(2, data)
    if filesize is not None:
        out += field_varint(3, filesize)
    for size in blocksizes:
        out += field_varint(4, size)
    return out


def node(links, data):
    """links: (cid, name, tsize) triples, written before the data."""
    out = b""
    for cid, name, tsize in links:
        link = field_bytes(1, cid.binary()) + field_bytes(2, name) + field_varint(3, tsize)
        out += field_bytes(2, link)
    return out + field_bytes(1, data)


class Importer:
    def __init__(self, cid_version=0, raw_leaves=None, chunk_size=CHUNK_SIZE, blocks_file=None):
        self.cid_version = cid_version
        self.raw_leaves = (cid_version == 1) if raw_leaves is None else raw_leaves
        self.chunk_size = chunk_size
        self.blocks_file = blocks_file

    def put(self, codec, block):
        # Raw blocks always have version 1 CIDs: version 0 means a protobuf node.
        cid = Cid(1 if codec == CODEC_RAW else self.cid_version, codec, block)
        if self.blocks_file:
            self.blocks_file.write(b"%s %d\n" % (cid.text().encode(), len(block)))
            self.blocks_file.write(block)
        return cid

    # A subtree is (cid, tsize, file bytes).
    def leaf(self, chunk):
        if self.raw_leaves:
            return (self.put(CODEC_RAW, chunk), len(chunk), len(chunk))
        block = node([], file_record(TYPE_FILE, chunk, len(chunk)))
        return (self.put(CODEC_PROTOBUF, block), len(block), len(chunk))

    def parent(self, children):
        links = [(c, b"", t) for c, t, _ in children]
        sizes = [s for _, _, s in children]
        block = node(links, file_record(TYPE_FILE, b"", sum(sizes), sizes))
        return (self.put(CODEC_PROTOBUF, block), len(block) + sum(t for _, t, _ in children),
                sum(sizes))

    def fill(self, depth, first, chunks):
        """A node at `depth`: `first` (if any), then subtrees of depth - 1 taken from `chunks`."""
        children = [first] if first else []
        while len(children) < MAX_LINKS and chunks:
            if depth == 1:
                children.append(self.leaf(chunks.popleft()))
            else:
                children.append(self.fill(depth - 1, None, chunks))
        return self.parent(children)

    def file(self, data):
        chunks = collections.deque(data[i:i + self.chunk_size]
                                   for i in range(0, len(data), self.chunk_size))
        root = self.leaf(chunks.popleft() if chunks else b"")
        depth = 0
        while chunks:
            depth += 1
            root = self.fill(depth, root, chunks)
        return root

    def symlink(self, target):
        block = node([], file_record(TYPE_SYMLINK, target))
        return (self.put(CODEC_PROTOBUF, block), len(block), 0)

    def directory(self, entries):
        """entries: (name bytes, subtree) pairs."""
        entries = sorted(entries, key=lambda e: e[0])
        links = [(sub[0], name, sub[1]) for name, sub in entries]
        block = node(links, file_record(TYPE_DIRECTORY))
        return (self.put(CODEC_PROTOBUF, block), len(block) + sum(l[2] for l in links), 0)

    def path(self, path, shown, out):
        st = os.lstat(path)
        if stat.S_ISLNK(st.st_mode):
            sub = self.symlink(os.fsencode(os.readlink(path)))
        elif stat.S_ISDIR(st.st_mode):
            entries = []
            for name in sorted(os.listdir(os.fsencode(path))):
                child = self.path(os.path.join(os.fsencode(path), name),
                                  os.path.join(shown, os.fsdecode(name)), out)
                entries.append((name, child))
            sub = self.directory(entries)
        else:
            with open(path, "rb") as f:
                sub = self.file(f.read())
        out.append("added %s %s" % (sub[0].text(), shown))
        return sub


def pattern(n):
    return bytes(i % 251 for i in range(n))


def selftest():
    def file_cid(data, **kw):
        return Importer(**kw).file(data)[0].text()

    def sample_dir(**kw):
        imp = Importer(**kw)
        sub = imp.directory([(b"pattern.bin", imp.file(pattern(300000)))])
        return imp.directory([(b"a.txt", imp.file(b"zavu\n")), (b"sub", sub)])[0].text()

    examples = [
        ("zavu\\n", lambda: file_cid(b"zavu\n"), "Qmf81UnPUq88Yuc6cbKJRroA3C8PxAYSchf194a9GZNh3V"),
        ("zavu\\n v1", lambda: file_cid(b"zavu\n", cid_version=1),
         "bafkreih3kxxozzqmdovxn65nfc4qhr3rrd4yb65sexvdl4rltaj22wmnqe"),
        ("1,000,000", lambda: file_cid(pattern(1000000)),
         "QmVUbzigHKQR2y8wSt2KwZp92AC9Utfms5nEUHwttK4Yq9"),
        ("1,000,000 v1", lambda: file_cid(pattern(1000000), cid_version=1),
         "bafybeibx62obrkybp46hx3ivh53q4rnptgkunpgtwiib5lfelfgt2ekihm"),
        ("200,000 size-1000", lambda: file_cid(pattern(200000), chunk_size=1000),
         "QmQ2gb94GNZNPgXVJp1G1dAZtZFatSVtGwQjDu8G7EK4yT"),
        ("262,144", lambda: file_cid(pattern(262144)),
         "QmeqfRyS3vkku7n6krqC3DgGMex3x2sCpSeKMDmrG13QQq"),
        ("262,145", lambda: file_cid(pattern(262145)),
         "QmUSjGawaz4ptvREcMKSMJneWCa5j8dAz2wSAAvHtW2rnB"),
        ("directory", lambda: sample_dir(), "QmXkTnW5GXvuY5XSLmGaSZkcHKAPc1zTdK5rz1TCe6zuAS"),
        ("directory v1", lambda: sample_dir(cid_version=1),
         "bafybeibmnrr2tsj336nlboyn6h4llvz2q2rfmsn2slgfebhjdnzhxbc4fi"),
    ]
    failed = 0
    for label, compute, expected in examples:
        got = compute()
        ok = got == expected
        failed += not ok
        print("%s %-18s %s%s" % ("ok  " if ok else "FAIL", label, got,
                                 "" if ok else " (expected %s)" % expected))
    return 1 if failed else 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "selftest":
        return selftest()
    if len(argv) == 4 and argv[1] == "pattern":
        with open(argv[3], "wb") as f:
            f.write(pattern(int(argv[2])))
        return 0
    if len(argv) >= 3 and argv[1] == "add":
        kw = {}
        args = argv[2:]
        while len(args) > 1:
            flag, value = args[0], args[1]
            if flag == "--cid-version":
                kw["cid_version"] = int(value)
            elif flag == "--raw-leaves":
                kw["raw_leaves"] = value == "true"
            elif flag == "--chunker":
                kw["chunk_size"] = int(value[len("size-"):])
            elif flag == "--blocks":
                kw["blocks_file"] = open(value, "wb")
            else:
                break
            args = args[2:]
        if len(args) == 1:
            out = []
            Importer(**kw).path(args[0], os.path.basename(args[0].rstrip("/")) or args[0], out)
            print("\n".join(out))
            if "blocks_file" in kw:
                kw["blocks_file"].close()
            return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
