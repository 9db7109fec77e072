"""Python's own tar module, as the independent side of the tar tests.

  tar_reference.py list ARCHIVE   one line per entry: type, mode, size,
                                  SHA-256 of the data, path, link target
  tar_reference.py make ARCHIVE   writes a POSIX (pax) archive of the entries
                                  that `list` prints, read from standard input
                                  as the same lines, data from the pattern
"""
import hashlib
import io
import sys
import tarfile

KINDS = {tarfile.REGTYPE: "file", tarfile.DIRTYPE: "directory", tarfile.SYMTYPE: "symlink"}


def pattern(n):
    return bytes(i % 251 for i in range(n))


def list_archive(path):
    with tarfile.open(path, "r:", format=tarfile.PAX_FORMAT) as tar:
        for member in tar:
            data = b""
            if member.isfile():
                data = tar.extractfile(member).read()
            name = member.name.rstrip("/")
            print("%s %o %d %s %s %s" % (KINDS.get(member.type, "other"), member.mode, member.size,
                                         hashlib.sha256(data).hexdigest(), name,
                                         member.linkname or "-"))


def make_archive(path):
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tar:
        for line in sys.stdin.read().splitlines():
            kind, mode, size, _, name, link = line.split(" ")
            info = tarfile.TarInfo(name)
            info.mode = int(mode, 8)
            size = int(size)
            if kind == "file":
                info.size = size
                tar.addfile(info, io.BytesIO(pattern(size)))
            else:
                info.type = tarfile.DIRTYPE if kind == "directory" else tarfile.SYMTYPE
                info.linkname = "" if link == "-" else link
                tar.addfile(info)


if __name__ == "__main__":
    {"list": list_archive, "make": make_archive}[sys.argv[1]](sys.argv[2])
