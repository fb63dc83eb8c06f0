#!/usr/bin/env python3
"""Runs the viewer's road (examples/viewer_road.cpp) on pydicom's test files
and holds the finest level it read from the views to pydicom's pixels.

    check_viewer_road.py <viewer_road program> <scratch folder>

Each file gets a work folder, runtime folders and a registry root of its own
under the scratch folder. A monochrome image's level must equal pixel_array
sample for sample, a colour image's RGB likewise, and a JPEG image's view
must hold the file's first frame stream byte for byte. For the wavelet
images the road's last step must report its damaged copy corrupt. Exit
status 0 when every case holds; one line per miss otherwise.
"""
import os
import subprocess
import sys

import numpy as np
import pydicom
from pydicom.encaps import generate_pixel_data_frame

SAMPLES = os.path.join(os.path.dirname(pydicom.__file__), 'data', 'test_files')
REFUSED = 'the call failed and Corrupted answered 1'
# (file, kind, how the damaged copy shows through the server-access module;
# every damaged stored copy is refused whole by its stale checksum):
# 16-bit signed monochrome of no wavelet level; 8-bit monochrome of two
# levels, converted from deflated explicit VR first; 8-bit RGB of one level;
# an ordinary 256 x 300 8-bit RGB file made here (its damage in the finest
# level lies in planes that no level sum covers); 12-bit monochrome in a
# lossy JPEG stream (kept as the stream, never checked).
MADE_RGB = 'made_rgb_256x300.dcm'
CASES = [('CT_small.dcm', 'monochrome', REFUSED),
         ('image_dfl.dcm', 'monochrome', REFUSED),
         ('SC_rgb_jpeg_dcmd.dcm', 'colour', REFUSED),
         (MADE_RGB, 'colour', REFUSED),
         ('JPEG-lossy.dcm', 'jpeg', None)]


def make_rgb(path):
    """An 8-bit RGB secondary capture image of 256 rows and 300 columns,
    interleaved, in explicit VR little endian."""
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.PatientName = 'Road^Colour'
    ds.PatientID = 'ROAD-RGB'
    ds.Modality = 'OT'
    ds.StudyID = '1'
    ds.SeriesNumber = 1
    ds.InstanceNumber = 1
    ds.StudyDate = '20260101'
    ds.StudyTime = '120000'
    ds.Rows, ds.Columns = 256, 300
    ds.SamplesPerPixel = 3
    ds.PhotometricInterpretation = 'RGB'
    ds.PlanarConfiguration = 0
    ds.BitsAllocated = ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    rows, cols = np.mgrid[0:256, 0:300]
    noise = np.random.default_rng(256).integers(0, 24, (256, 300, 3))
    rgb = np.stack([(rows + cols) % 256, (2 * rows) % 256, (3 * cols + rows) % 256], axis=-1) + noise
    ds.PixelData = np.clip(rgb, 0, 255).astype(np.uint8).tobytes()
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.save_as(path, write_like_original=False)


def run(program, sample, scratch):
    base = os.path.join(scratch, os.path.splitext(sample)[0])
    user = os.path.join(base, 'user')
    for folder in (user, os.path.join(base, 'registry'), os.path.join(base, 'work')):
        os.makedirs(folder, exist_ok=True)
    os.chmod(user, 0o700)
    path = os.path.join(SAMPLES, sample)
    if sample == MADE_RGB:
        path = os.path.join(base, sample)
        make_rgb(path)
    syntax = pydicom.dcmread(path, stop_before_pixels=True).file_meta.TransferSyntaxUID
    if syntax.is_deflated or not syntax.is_little_endian:
        # The pixel readers read native data as the file holds them.
        converted = os.path.join(base, 'explicit.dcm')
        subprocess.run(['dcmconv', '+te', path, converted], check=True, timeout=60)
        path = converted
    env = dict(os.environ, XDG_RUNTIME_DIR=user, CALPENO_RUNTIME_DIR=os.path.join(base, 'machine'),
               CALPENO_REGISTRY_ROOT=os.path.join(base, 'registry'))
    output = os.path.join(base, 'finest.raw')
    done = subprocess.run([program, path, os.path.join(base, 'work'), output], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=180, check=False)
    return done.returncode, done.stdout.decode('utf-8', 'replace'), output, path


def check(kind, corruption, ds, text, output):
    """The misses of one case."""
    with open(output, 'rb') as f:
        shown = f.read()
    misses = []
    if corruption and 'the damaged copy is corrupt: ' + corruption not in text:
        misses.append(f'the damaged copy did not show as "{corruption}" through the server-access module')
    if kind == 'jpeg':
        frames = int(ds.get('NumberOfFrames', 1) or 1)
        stream = next(generate_pixel_data_frame(ds.PixelData, frames))
        # A stream of odd length is padded to an even one in the file.
        if shown != stream and shown != stream.rstrip(b'\0'):
            misses.append(f'the JPEG view ({len(shown)} bytes) is not the file\'s stream ({len(stream)} bytes)')
        return misses
    expected = ds.pixel_array
    if kind == 'colour':
        if len(shown) != expected.size:
            return misses + [f'{len(shown)} bytes of RGB where {expected.size} were expected']
        got = np.frombuffer(shown, dtype=np.uint8).reshape(expected.shape)
    else:
        width = len(shown) // expected.size if expected.size else 0
        if width not in (2, 4) or width * expected.size != len(shown):
            return misses + [f'{len(shown)} bytes for {expected.size} samples']
        got = np.frombuffer(shown, dtype=f'<i{width}').reshape(expected.shape)
    wrong = int(np.count_nonzero(got.astype(np.int64) != expected.astype(np.int64)))
    if wrong:
        misses.append(f'{wrong} of {expected.size} samples differ from pydicom\'s')
    return misses


def main():
    program, scratch = sys.argv[1], sys.argv[2]
    failed = False
    for sample, kind, corruption in CASES:
        code, text, output, path = run(program, sample, scratch)
        if code != 0:
            misses = [f'exit status {code}']
        else:
            misses = check(kind, corruption, pydicom.dcmread(path), text, output)
        print(f'{sample} ({kind}): ' + ('; '.join(misses) if misses else 'every pixel is pydicom\'s'))
        if misses:
            failed = True
            print(text)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
