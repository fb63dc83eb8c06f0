#!/usr/bin/python3
"""Runs the README's DICOM store example (examples/dicom_store.cpp) built
against the installed package: its server stores what DCMTK's storescu sends
(kept whole in memory, and spilled with the pixel data through the call-back),
every stored file readable and holding the sent pixels; its sender's file
arrives at DCMTK's storescp.

Usage: check_dicom_store.py <dicom_store program> <scratch folder>
"""
import os
import socket
import subprocess
import sys
import time

import pydicom

SAMPLES = '/usr/lib/python3/dist-packages/pydicom/data/test_files'
SENDS = [([], 'CT_small.dcm'), ([], 'MR_small_bigendian.dcm'), (['-xr'], 'MR_small_RLE.dcm'),
         (['-xy'], 'SC_rgb_jpeg_dcmtk.dcm')]


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def run(argv, **kwargs):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120, **kwargs)
    if result.returncode != 0:
        sys.exit('failed (%d): %s\n%s' % (result.returncode, ' '.join(argv), result.stdout.decode(errors='replace')))
    return result.stdout.decode(errors='replace')


def same_pixels(sent, stored, what):
    """The stored object's pixels are the sent one's (decoded where pydicom
    can, else its coded bytes)."""
    try:
        equal = (sent.pixel_array == stored.pixel_array).all()
    except Exception:  # no decoder for the syntax here: the coded bytes
        equal = sent.PixelData == stored.PixelData
    if not equal or sent.SOPInstanceUID != stored.SOPInstanceUID:
        sys.exit(what + ' with other pixels')


def until_it_answers(port):
    for _ in range(100):
        if subprocess.run(['echoscu', '-to', '2', '-aec', 'STORE_SCP', '127.0.0.1', str(port)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.1)
    sys.exit('the example server did not answer an echo')


def serve_and_store(program, scratch, name, options):
    folder = os.path.join(scratch, name)
    os.makedirs(folder)
    port = free_port()
    server = subprocess.Popen([program, 'serve', str(port), folder, '--seconds', '60'] + options(scratch),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        until_it_answers(port)
        for proposals, sample in SENDS:
            run(['storescu'] + proposals + ['-aec', 'STORE_SCP', '127.0.0.1', str(port), os.path.join(SAMPLES, sample)])
            sent = pydicom.dcmread(os.path.join(SAMPLES, sample))
            stored = os.path.join(folder, sent.SOPInstanceUID + '.dcm')
            run(['dcmftest', stored])
            same_pixels(sent, pydicom.dcmread(stored), '%s stored %s' % (name, sample))
    finally:
        server.kill()
        server.wait()
    print('%s: %d objects from storescu stored' % (name, len(SENDS)))


def main(program, scratch):
    os.makedirs(scratch, exist_ok=True)
    serve_and_store(program, scratch, 'in-memory', lambda s: [])
    spill = os.path.join(scratch, 'spill')
    os.makedirs(spill)
    serve_and_store(program, scratch, 'spilled-through-the-call-back', lambda s: ['--spill', spill, '--callback'])

    received = os.path.join(scratch, 'received')
    os.makedirs(received)
    port = free_port()
    storescp = subprocess.Popen(['storescp', '-aet', 'STORESCP', '-od', received, str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if subprocess.run(['echoscu', '-to', '2', '-aec', 'STORESCP', '127.0.0.1', str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        run([program, 'send', '127.0.0.1', str(port), 'STORESCP', os.path.join(SAMPLES, 'CT_small.dcm')])
    finally:
        storescp.kill()
        storescp.wait()
    arrived = os.listdir(received)
    if len(arrived) != 1:
        sys.exit('storescp received %s' % arrived)
    same_pixels(pydicom.dcmread(os.path.join(SAMPLES, 'CT_small.dcm')),
                pydicom.dcmread(os.path.join(received, arrived[0])), 'storescp received CT_small.dcm')
    print('sender: CT_small.dcm arrived at storescp')


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
