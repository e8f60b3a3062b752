"""Where things sit in a little-endian classic TIFF, read independently of
veldrax and libtiff: the directories, their entries and the strips' bytes,
so that tests can change one field or one bit in place."""
import struct

TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8}


class Entry:
    def __init__(self, data, at):
        self.at = at  # the entry's 12 bytes start here
        self.tag, self.type, self.count = struct.unpack_from("<HHI", data, at)
        size = TYPE_SIZES.get(self.type, 1) * self.count
        self.value_at = at + 8 if size <= 4 else struct.unpack_from("<I", data, at + 8)[0]
        self.size = size

    def values(self, data):
        fmt = {3: "H", 4: "I"}[self.type]
        return list(struct.unpack_from("<%d%s" % (self.count, fmt), data, self.value_at))


class Directory:
    def __init__(self, data, at):
        self.at = at
        (n,) = struct.unpack_from("<H", data, at)
        self.entries = {}
        for i in range(n):
            e = Entry(data, at + 2 + 12 * i)
            self.entries[e.tag] = e
        self.next_at = at + 2 + 12 * n  # where the link to the next one is
        (self.next,) = struct.unpack_from("<I", data, self.next_at)
        self.end = self.next_at + 4


def directories(data):
    assert data[:4] == b"II*\x00", "little-endian classic TIFF expected"
    (at,) = struct.unpack_from("<I", data, 4)
    dirs = []
    while at:
        d = Directory(data, at)
        dirs.append(d)
        at = d.next
    return dirs


def strip_ranges(data):
    """(start, end) of every strip's bytes, from each directory's tables."""
    ranges = []
    for d in directories(data):
        offsets = d.entries[273].values(data)
        counts = d.entries[279].values(data)
        ranges += [(o, o + c) for o, c in zip(offsets, counts)]
    return ranges


def put_short(data, entry, value):
    """A SHORT entry's value changed in place (a bytearray)."""
    struct.pack_into("<H", data, entry.value_at, value)


def put_long(data, at, value):
    struct.pack_into("<I", data, at, value)
