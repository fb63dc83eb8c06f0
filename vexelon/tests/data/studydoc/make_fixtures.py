#!/usr/bin/env python3
"""Writes the study document fixtures: hand-written entities of one study,
each stored as the length-prefixed zlib form (a 32-bit little-endian
uncompressed length, then a zlib stream), independent of the library's writer.
Run from this folder: python3 make_fixtures.py"""
import struct
import zlib

UID = "1.2.840.99"

ROOT = (
    '<?xml version="1.0" encoding="UTF-8"?>\r\n'
    '<!DOCTYPE CalpenoStudy [\r\n'
    f'<!ENTITY _Study.xml SYSTEM "{UID}_Study.xml">\r\n'
    f'<!ENTITY _Images.xml SYSTEM "{UID}_Images.xml">\r\n'
    f'<!ENTITY _Update.xml SYSTEM "{UID}_Update.xml">\r\n'
    ']>'
    f'<CalpenoStudyDocument version="1.2"><study name="{UID}" parent="" nbE="0">&_Study.xml;\r\n'
    '</study>&_Images.xml;\r\n&_Update.xml;\r\n</CalpenoStudyDocument>'
)

STUDY = (
    f'<element tag="0020000d" val="{UID}"></element>'
    '<element tag="00100010" val="Doe^J\u00e9r\u00f4me"></element>'
    '<element tag="00100020" val="PID-1"></element>'
    '<series name="1.2.840.99.1" nbE="2">'
    '<element tag="0020000e" val="1.2.840.99.1"></element>'
    '<element tag="00080060" val="CT"></element>'
    '<template nbE="4">'
    '<element tag="00280004" val="MONOCHROME2"></element>'
    '<element tag="00280010" val="512"></element>'
    '<element tag="00281050" nbE="2" val1="40" val2="400"></element>'
    '<element tag="0007000a" val="03/04/2021 09:30:00"></element>'
    '</template></series>'
    '<series name="1.2.840.99.2" nbE="1">'
    '<element tag="0020000e" val="1.2.840.99.2"></element>'
    '<template nbE="1"><element tag="00280004" val="RGB"></element>'
    '<element tag="0007000a" val="01/01/2000 00:00:00"></element></template></series>'
)

IMAGES = (
    '<idelta parent="1.2.840.99.1" type="0">'
    '<diff op="*" tag="00080018" val="1.2.840.99.1.1"></diff>'
    '<diff op="+" tag="00200013" val="1"></diff>'
    '<diff op="-" tag="00280010" val="512"></diff>'
    '<binDiff op="+" tag="00281201" Encode="base64" val="AQIDBA=="></binDiff>'
    '<sqElement op="+" tag="00400275"><val1 nbE="2">'
    '<element tag="00401001" val="RP7"></element>'
    '<sqElement tag="00081110"><val1 nbE="1"><element tag="00081155" val="9.9"></element></val1></sqElement>'
    '</val1></sqElement>'
    '</idelta>'
    '<idelta parent="1.2.840.99.1" type="2">'
    '<diff op="*" tag="00080018" val="1.2.840.99.1.2"></diff>'
    '<diff op="+" tag="2000d" val="short key"></diff>'
    '<diff op="*" tag="00280010" val="256"></diff>'
    '</idelta>'
    '<idelta parent="1.2.840.99.2">'
    '<diff op="*" tag="00080018" val="1.2.840.99.2.1-10"></diff>'
    '</idelta>'
    '<idelta parent="1.2.840.99.2">'
    '<diff op="*" tag="00080018" val="1.2.840.99.2.1-9"></diff>'
    '</idelta>'
)

UPDATE = (
    '<sdelta datetime="05/06/2022 07:08:09" user="admin">'
    '<diff op="*" tag="00100010" val="Roe^Jane"></diff>'
    '</sdelta>'
)


def store(name, text):
    data = text.encode("utf-8")
    with open(name, "wb") as out:
        out.write(struct.pack("<I", len(data)) + zlib.compress(data, 9))


store(f"{UID}.xml.z", ROOT)
store(f"{UID}_Study.xml.z", STUDY)
store(f"{UID}_Images.xml.z", IMAGES)
store(f"{UID}_Update.xml.z", UPDATE)
