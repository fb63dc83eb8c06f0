#!/usr/bin/python3
"""Writes the seeds of the receive fuzz target (corpus/receive).

A seed is one byte naming the transfer syntax (0 implicit VR little endian,
1 explicit VR little endian, 2 explicit VR big endian, 3 deflated explicit VR
little endian, 4 RLE lossless, 5 JPEG extended, 6 JPEG lossless), one byte
that steers where the data set is cut into PDVs, and the data set. The data sets are python3-pydicom's sample files without their
meta group, and data sets crafted to break a receive that reads its data set
differently from one whole read (one of them, waveform_ecg, larger than the
window a spill file is read in): sequences on the Pixel Data tag, an unknown
VR, a declared length far beyond the bytes, a data set cut short and a
structured report with a sequence out of tag order; samples DCMTK
rewrote with group lengths (RLE frames, JPEG-lossless frames, a deflated
body), which the pixel-data call-back must store as the whole write does;
and data sets with odd-length values that a spilled receive leaves in its
spill file, inside the data set and at its end, with group lengths; and
shapes whose parsed form outgrows their bytes (long private creators, UN
values in items, a long text in an item).
One seed more was found
by the fuzz target and is kept as found: fault_3_value_past_the_end_in_a_sequence
(an implicit VR value that begins with an item and declares 4 GiB).

Usage: make_receive_seeds.py <output folder>
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

SAMPLES = '/usr/lib/python3/dist-packages/pydicom/data/test_files'
SYNTAX = {
    b'1.2.840.10008.1.2': 0,
    b'1.2.840.10008.1.2.1': 1,
    b'1.2.840.10008.1.2.2': 2,
    b'1.2.840.10008.1.2.1.99': 3,
    b'1.2.840.10008.1.2.5': 4,
    b'1.2.840.10008.1.2.4.51': 5,
    b'1.2.840.10008.1.2.4.70': 6,
}


def data_set(path):
    """The data set of a Part-10 file and its syntax code."""
    raw = open(path, 'rb').read()
    assert raw[128:132] == b'DICM', path
    at, syntax = 132, None
    while at + 8 <= len(raw):
        group, element = struct.unpack('<HH', raw[at:at + 4])
        if group != 2:
            break
        vr = raw[at + 4:at + 6]
        if vr in (b'OB', b'OW', b'SQ', b'UN', b'UT'):
            length, head = struct.unpack('<I', raw[at + 8:at + 12])[0], 12
        else:
            length, head = struct.unpack('<H', raw[at + 6:at + 8])[0], 8
        if element == 0x0010:
            syntax = raw[at + head:at + head + length].rstrip(b'\0 ')
        at += head + length
    return SYNTAX[syntax], raw[at:]


def explicit(group, element, vr, value=b'', length=None):
    length = len(value) if length is None else length
    if vr in (b'OB', b'OW', b'SQ', b'UN', b'UT') or vr.isupper() and vr not in KNOWN_SHORT:
        return struct.pack('<HH', group, element) + vr + struct.pack('<HI', 0, length) + value
    return struct.pack('<HH', group, element) + vr + struct.pack('<H', length) + value


KNOWN_SHORT = {b'AE', b'AS', b'AT', b'CS', b'DA', b'DS', b'DT', b'FL', b'FD', b'IS', b'LO', b'LT', b'PN',
               b'SH', b'SL', b'SS', b'ST', b'TM', b'UI', b'UL', b'US'}
ITEM = struct.pack('<HHI', 0xFFFE, 0xE000, 0xFFFFFFFF)
ITEM_END = struct.pack('<HHI', 0xFFFE, 0xE00D, 0)
SEQUENCE_END = struct.pack('<HHI', 0xFFFE, 0xE0DD, 0)
NAME = explicit(0x0010, 0x0010, b'PN', b'FAULT^SEED')


def top_level(ds):
    """Offsets and sizes of the top-level elements of an explicit VR little endian data set."""
    out, at = [], 0
    while at + 8 <= len(ds):
        vr = ds[at + 4:at + 6]
        if vr in (b'OB', b'OW', b'SQ', b'UN', b'UT', b'UC', b'UR', b'OF', b'OD', b'OL'):
            length, head = struct.unpack('<I', ds[at + 8:at + 12])[0], 12
        else:
            length, head = struct.unpack('<H', ds[at + 6:at + 8])[0], 8
        if length == 0xFFFFFFFF:
            raise ValueError('undefined length at top level')
        out.append((at, head + length, struct.unpack('<HH', ds[at:at + 4])))
        at += head + length
    return out


def write_frames(path):
    """A Part-10 file of ten 128 x 128 frames of 8-bit noise, explicit VR little endian."""
    uid = b'1.2.826.0.1.3680043.2.1143.4242.1'
    noise, pixels = 12345, bytearray(10 * 128 * 128)
    for i in range(len(pixels)):
        noise = (noise * 1103515245 + 12345) & 0xFFFFFFFF
        pixels[i] = noise >> 24
    even = lambda v: v + (b'\0' if len(v) % 2 else b'')
    us = lambda v: struct.pack('<H', v)
    meta = explicit(0x0002, 0x0001, b'OB', b'\0\1') + explicit(0x0002, 0x0002, b'UI', even(b'1.2.840.10008.5.1.4.1.1.7')) + \
        explicit(0x0002, 0x0003, b'UI', even(uid)) + explicit(0x0002, 0x0010, b'UI', even(b'1.2.840.10008.1.2.1'))
    ds = explicit(0x0008, 0x0016, b'UI', even(b'1.2.840.10008.5.1.4.1.1.7')) + explicit(0x0008, 0x0018, b'UI', even(uid)) + \
        explicit(0x0008, 0x0060, b'CS', b'OT') + NAME + explicit(0x0028, 0x0002, b'US', us(1)) + \
        explicit(0x0028, 0x0004, b'CS', b'MONOCHROME2 ') + explicit(0x0028, 0x0008, b'IS', b'10') + \
        explicit(0x0028, 0x0010, b'US', us(128)) + explicit(0x0028, 0x0011, b'US', us(128)) + \
        explicit(0x0028, 0x0100, b'US', us(8)) + explicit(0x0028, 0x0101, b'US', us(8)) + \
        explicit(0x0028, 0x0102, b'US', us(7)) + explicit(0x0028, 0x0103, b'US', us(0)) + \
        explicit(0x7FE0, 0x0010, b'OB', bytes(pixels))
    with open(path, 'wb') as f:
        f.write(bytes(128) + b'DICM' + explicit(0x0002, 0x0000, b'UL', struct.pack('<I', len(meta))) + meta + ds)


def main(folder):
    os.makedirs(folder, exist_ok=True)

    def write(name, code, steer, ds):
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(bytes([code, steer % 256]) + ds)

    for i, sample in enumerate(['CT_small.dcm', 'MR_small_implicit.dcm', 'MR_small_bigendian.dcm', 'rtplan.dcm',
                                'image_dfl.dcm', 'UN_sequence.dcm', 'nested_priv_SQ.dcm', 'test-SR.dcm',
                                'SC_rgb_small_odd.dcm', 'MR_small_RLE.dcm', 'JPEG-lossy.dcm',
                                'SC_ybr_full_422_uncompressed.dcm',
                                'MR_small_padded.dcm', 'waveform_ecg.dcm']):
        code, ds = data_set(os.path.join(SAMPLES, sample))
        write('sample_%02d_%s' % (i, sample.replace('.dcm', '')), code, 37 * i + 11, ds)

    # Sequences on the Pixel Data tag, 200 levels: past the fuzz target's bound.
    levels = 200
    # Items of defined length, as fragments have.
    pixel_sq = NAME + b''.join(explicit(0x7FE0, 0x0010, b'SQ', length=0xFFFFFFFF) +
                               struct.pack('<HHI', 0xFFFE, 0xE000, 28 * (levels - i - 1)) for i in range(levels)) + \
        SEQUENCE_END * levels
    write('fault_1_pixel_data_sequences', 1, 5, pixel_sq)

    # An unknown VR: DCMTK reads a 32-bit length (undefined: items of
    # implicit VR); a 16-bit reading skips what DCMTK nests 200 levels deep.
    implicit_sq = struct.pack('<HHI', 0x0040, 0x0100, 0xFFFFFFFF) + ITEM
    inner = (implicit_sq * levels) + (ITEM_END + SEQUENCE_END) * levels
    hidden = ITEM + inner + ITEM_END + SEQUENCE_END
    unknown = NAME + struct.pack('<HH', 0x0011, 0x1010) + b'ZZ' + struct.pack('<HI', len(hidden) - 4, 0xFFFFFFFF) + \
        hidden
    write('fault_2_unknown_vr', 1, 9, unknown)

    # A small data set whose last element declares 3 GiB.
    _, ct = data_set(os.path.join(SAMPLES, 'CT_small.dcm'))
    head = b''.join(ct[at:at + size] for at, size, tag in top_level(ct)
                    if tag < (0x0028, 0x0000))
    write('fault_3_declared_gigabytes', 1, 3, head + explicit(0x0042, 0x0011, b'OB', b'\0' * 64, 0xC0000000))

    # Cut short: the last element declares 600,000 bytes, 2,000 follow.
    write('fault_4_cut_short', 1, 17, head + explicit(0x0042, 0x0011, b'OB', b'\x55' * 2000, 600000))

    # A structured report with a top-level sequence moved before the
    # elements it should follow.
    code, sr = data_set(os.path.join(SAMPLES, 'test-SR.dcm'))
    assert code == 1
    elements = top_level(sr)
    sequences = [e for e in elements if sr[e[0] + 4:e[0] + 6] == b'SQ']
    moved = max(sequences, key=lambda e: e[1])
    order = [e for e in elements if e is not moved]
    order.insert(len(order) // 3, moved)
    write('fault_5_sequence_out_of_order', 1, 23, b''.join(sr[at:at + size] for at, size, _ in order))

    # Data sets DCMTK wrote with group lengths in every group, the pixel
    # data's among them: ten frames of noise in RLE and in JPEG lossless
    # (fragments past the 64 KB the writer hands over at a time, so that
    # blocks go out while the fragments are being written) and a deflated
    # sample.
    with tempfile.TemporaryDirectory() as scratch:
        frames = os.path.join(scratch, 'frames.dcm')
        write_frames(frames)
        made = [('made_1_rle_frames_group_lengths', frames, ['dcmcrle']),
                ('made_2_jpeg_lossless_frames_group_lengths', frames, ['dcmcjpeg', '+e1']),
                ('made_3_deflated_group_lengths', os.path.join(SAMPLES, 'CT_small.dcm'), ['dcmconv', '+td'])]
        for name, source, tool in made:
            out = os.path.join(scratch, name)
            subprocess.run(tool + ['+g', source, out], check=True)
            code, ds = data_set(out)
            write(name, code, 1, ds)

    # Odd-length values larger than what a spilled receive loads (left in its
    # spill file), with group lengths: one inside the data set, followed by
    # another element, and one that ends it; in explicit and implicit VR.
    def odd_values(element):
        def group(number, *elements):
            body = b''.join(elements)
            return element(number, 0x0000, b'UL', struct.pack('<I', len(body))) + body
        return (head +
                group(0x0029, element(0x0029, 0x0010, b'LO', b'ODD LENGTH '),
                      element(0x0029, 0x1010, b'OB', bytes(range(256)) * 4 + b'\x7f\x7e\x7d'),
                      element(0x0029, 0x1011, b'LO', b'NEXT')) +
                group(0x0099, element(0x0099, 0x0010, b'LO', b'LAST VALUE '),
                      element(0x0099, 0x1001, b'OB', b'\x42' * 101)))

    def implicit(group, element, vr, value=b''):
        return struct.pack('<HHI', group, element, len(value)) + value

    write('made_4_odd_values_group_lengths', 1, 29, odd_values(explicit))
    implicit_head = b''.join(implicit(g, e, b'', ct[at + 8:at + size])
                             for at, size, (g, e) in top_level(ct) if (g, e) < (0x0010, 0x0000)
                             and ct[at + 4:at + 6] not in (b'OB', b'OW', b'SQ', b'UN', b'UT'))
    write('made_5_odd_values_group_lengths_implicit', 0, 31,
          odd_values(implicit).replace(head, implicit_head, 1))

    # Shapes whose parsed form outgrows their bytes: private blocks under
    # creators longer than an LO holds (one short enough beside them), UN
    # values of a standard tag in items, a long text inside an item.
    creators = explicit(0x0009, 0x0010, b'UT', b'A' * 100) + explicit(0x0009, 0x0011, b'LO', b'B' * 64) + \
        b''.join(explicit(0x0009, (0x10 + b) << 8 | e, b'LO') for b in range(2) for e in range(16))
    write('fault_6_long_private_creators', 1, 41, head + creators)
    unknown_items = ITEM + explicit(0x0008, 0x0080, b'UN', b'1' * 6000) + ITEM_END
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
    deflated = deflate.compress(head + explicit(0x0040, 0x0275, b'SQ', length=0xFFFFFFFF) + unknown_items * 3 +
                                SEQUENCE_END) + deflate.flush()
    write('made_6_unknown_values_in_items', 3, 43, deflated + b'\0' * (len(deflated) % 2))
    write('made_7_text_in_an_item', 1, 47,
          head + explicit(0x0040, 0x0275, b'SQ', length=0xFFFFFFFF) + ITEM +
          explicit(0x0040, 0x0280, b'UT', b'T' * 9000) + ITEM_END + SEQUENCE_END)


if __name__ == '__main__':
    main(sys.argv[1])
