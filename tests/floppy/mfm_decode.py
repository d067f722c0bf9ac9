#!/usr/bin/env python3
"""Decodes encoded floppy tracks using only the MFM rules and checks them against
the raw image they were made from.

usage: mfm_decode.py IMAGE.st TRACKS.bin TRACKS SIDES SECTORS [INDEXES]

TRACKS.bin holds one 13800-byte buffer per track side, in the order track 0 side 0,
track 0 side 1, track 1 side 0, ..., or for the comma-separated track-side indexes
(track * 2 + side) given, in their order. Each buffer is byte-swapped in pairs; unswapped
it holds 20 little-endian header words, then pulse codes (four per byte, the first
in the top bits; 1, 2, 3 = a flux transition after 2, 3, 4 half cells) with raw
markers 'P' side track sector before each sector and F0 00 at the end.
"""
import binascii
import sys

BUF = 13800
SYNC = format(0x4489, "016b") * 3


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def cells_to_bytes(cells, pos, n):
    out = bytearray()
    for k in range(n):
        group = cells[pos + 16 * k: pos + 16 * k + 16]
        if len(group) < 16:
            return None
        out.append(int(group[1::2], 2))
    return bytes(out)


def decode_track(buf, where):
    b = bytearray(BUF)
    b[0::2] = buf[1::2]
    b[1::2] = buf[0::2]
    words = [b[2 * i] | (b[2 * i + 1] << 8) for i in range(20)]
    codes = []
    markers = []
    i = 40
    end = None
    while i < BUF:
        x = b[i]
        if x == 0x50:
            markers.append((i, b[i + 1], b[i + 2], b[i + 3]))
            i += 4
            continue
        if x == 0xF0 and i + 1 < BUF and b[i + 1] == 0x00:
            end = i
            break
        pairs = [(x >> s) & 3 for s in (6, 4, 2, 0)]
        if 0 in pairs:
            fail("%s: byte %02x at %d is neither pulse codes nor a marker" % (where, x, i))
        codes.extend(pairs)
        i += 1
    if end is None:
        fail("%s: no end marker" % where)
    if any(b[end + 2:]):
        fail("%s: bytes after the end marker are not zero" % where)
    if words[0] != end + 2 + 10:
        fail("%s: header word 0 is %d, stream ends at %d" % (where, words[0], end + 2))

    cells = "".join("0" * c + "1" for c in codes)
    sectors = {}
    pos = 0
    last_id = None
    while True:
        pos = cells.find(SYNC, pos)
        if pos < 0:
            break
        start = pos + len(SYNC)
        mark = cells_to_bytes(cells, start, 1)
        if mark is None:
            break
        if mark[0] == 0xFE:
            field = cells_to_bytes(cells, start, 7)
            if binascii.crc_hqx(b"\xa1\xa1\xa1" + field[:5], 0xFFFF) != (field[5] << 8 | field[6]):
                fail("%s: bad ID CRC" % where)
            last_id = (field[1], field[2], field[3], field[4])
            pos = start + 7 * 16
        elif mark[0] == 0xFB:
            field = cells_to_bytes(cells, start, 515)
            if field is None:
                fail("%s: data field cut short" % where)
            if binascii.crc_hqx(b"\xa1\xa1\xa1" + field[:513], 0xFFFF) != (field[513] << 8 | field[514]):
                fail("%s: bad data CRC after ID %s" % (where, last_id))
            if last_id is None:
                fail("%s: data field without ID" % where)
            sectors[last_id] = field[1:513]
            last_id = None
            pos = start + 515 * 16
        else:
            fail("%s: unknown mark %02x" % (where, mark[0]))
    return words, markers, sectors, end


def main():
    image_path, tracks_path = sys.argv[1], sys.argv[2]
    tracks, sides, spt = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    image = open(image_path, "rb").read()
    dump = open(tracks_path, "rb").read()
    indexes = list(range(len(dump) // BUF))
    if len(sys.argv) > 6:
        indexes = [int(i) for i in sys.argv[6].split(",")]
    found = 0
    for pos, index in enumerate(indexes):
        track, side = index // 2, index % 2
        where = "track %d side %d" % (track, side)
        words, markers, sectors, end = decode_track(dump[pos * BUF:(pos + 1) * BUF], where)
        expect = spt if (side < sides and track < tracks) else 0
        if len(sectors) != expect or len(markers) != expect:
            fail("%s: %d sectors, %d markers, expected %d" % (where, len(sectors), len(markers), expect))
        for n in range(1, expect + 1):
            off, m_side, m_track, m_sector = markers[n - 1]
            if (m_side, m_track, m_sector) != (side, track, n) or words[n] != off:
                fail("%s: marker %d wrong (%d %d %d at %d, word %d)" % (where, n, m_side, m_track, m_sector,
                                                                      off, words[n]))
            data = sectors.get((track, side, n, 2))
            o = ((track * sides + side) * spt + n - 1) * 512
            if data != image[o:o + 512]:
                fail("%s: sector %d differs from the image" % (where, n))
            found += 1
        # a sector that cannot be read leaves its offset word pointing at what follows
        if any(words[n] != end for n in range(expect + 1, spt + 1)):
            fail("%s: offset words of missing sectors do not point at the end" % where)
        if any(w != 50 for w in words[spt + 1:]):
            fail("%s: unused header words are not 50" % where)
    print("OK %d" % found)


main()
