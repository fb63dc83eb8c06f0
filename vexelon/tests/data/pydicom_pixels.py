#!/usr/bin/python3
# Writes the pixels pydicom reads from a DICOM file, for the reader tests to
# compare against: every sample as a 32-bit little-endian integer, frame
# after frame, row after row, the samples of a pixel side by side (pydicom's
# pixel_array order, whatever the file's planar configuration).
#   pydicom_pixels.py IN.dcm OUT.raw
# Prints "frames rows columns samples" on success.
import sys

import numpy
import pydicom

ds = pydicom.dcmread(sys.argv[1])
pixels = ds.pixel_array
frames = int(getattr(ds, 'NumberOfFrames', 1) or 1)
samples = int(ds.SamplesPerPixel)
pixels = pixels.reshape(frames, int(ds.Rows), int(ds.Columns), samples)
pixels.astype('<i4').tofile(sys.argv[2])
print(frames, int(ds.Rows), int(ds.Columns), samples)
