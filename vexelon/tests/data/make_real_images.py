#!/usr/bin/python3
# Extracts the pixel data of a few DICOM test images of Debian's
# python3-pydicom into raw little-endian files for the codec's round trips:
#   CT_small.raw           128 x 128, 1 plane, 16-bit signed (CT)
#   MR_small.raw            64 x 64,  1 plane, 16-bit signed (MR)
#   SC_rgb_256.raw         256 x 256, RGB pixel-interleaved, 8-bit
#   ExplVR_BigEnd_rgb.raw   60 x 80,  RGB plane after plane, 8-bit
#   liver_1bit.raw         512 x 512, 1 bit per pixel, bit 0 first
# Run from this folder: ./make_real_images.py
import os

import pydicom

SOURCE = os.path.join(os.path.dirname(pydicom.__file__), 'data', 'test_files', '')

def extract(name, target, swap16=False):
    ds = pydicom.dcmread(SOURCE + name)
    data = bytes(ds.PixelData)
    if swap16:
        data = b''.join(data[i + 1:i + 2] + data[i:i + 1] for i in range(0, len(data), 2))
    with open(target, 'wb') as f:
        f.write(data)

extract('CT_small.dcm', 'CT_small.raw')
extract('MR_small.dcm', 'MR_small.raw')
extract('SC_rgb_jpeg_dcmd.dcm', 'SC_rgb_256.raw')
extract('ExplVR_BigEnd.dcm', 'ExplVR_BigEnd_rgb.raw')
extract('liver_1frame.dcm', 'liver_1bit.raw')
