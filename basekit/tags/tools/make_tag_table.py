#!/usr/bin/env python3
"""Builds basekit/tags/TagTable.cpp, the built-in DICOM dictionary of TagMapper.

Sources, both Debian packages: the entries (tags, VRs, retired marks) come
from the public DICOM data dictionary as DCMTK ships it
(/usr/share/libdcmtk17/dicom.dic, package libdcmtk17); the descriptions are
the attributes' names as the standard writes them, taken from pydicom's copy
of the standard's dictionary (pydicom/_dicom_dict.py, package python3-pydicom).
The generated file is committed, so the build does not need this script.

    /usr/bin/python3 make_tag_table.py [dicom.dic] > ../TagTable.cpp

Rules:
- Only standard entries (DICOM and DICOM/retired) of the groups the system
  keeps: 0002, 0004, 0008, 0010, 0018, 0020, 0028, 0032, 0038, 0040, 0050,
  0054, 0060, 0070, 0088, 2000-2130, 3002-300E, 4008, 5000, 6000, 7FE0.
  Repeating groups (5000-50FF, 6000-60FF) are entered once, as 5000 and 6000;
  element ranges are left out.
- The description is the attribute's name ("Transducer Position"), cut to
  its first 40 characters as the toolkit dictionaries of old cut long names
  ("Specific Character Set of File-set Descr"); a retired element's name
  gains the suffix " RETIRED". A tag pydicom does not name (a newer one) gets
  its keyword split into words ("AcquisitionUID" -> "Acquisition UID").
  Element 0000 of every group is "Group-Length" (UL).
- An element with several possible VRs takes the first one that PS3.6 lists:
  xs (US or SS) -> US, lt (US or SS or OW) -> US, ox and px (OB or OW) -> OB,
  up (an unsigned offset) -> UL. VRs outside the 26 of TagMapper::eDCMType
  (OF, OD, OL, OV, SV, UV, UC, UR, na) map to UN (0), as the original
  generator maps every name it does not know.
- The system's private elements of groups 0007 and 0073 follow; the table is
  in ascending tag order except that group 0073 comes right after group 0007.
"""
import re
import sys

from pydicom._dicom_dict import DicomDictionary, RepeatersDictionary

VRS = ["UN", "AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "LT", "PN", "SH", "ST",
       "TM", "UT", "UI", "SS", "US", "AT", "SL", "UL", "FL", "FD", "OB", "OW", "SQ"]
MULTI = {"xs": "US", "lt": "US", "ox": "OB", "px": "OB", "up": "UL"}

GROUPS = {0x0002, 0x0004, 0x0008, 0x0010, 0x0018, 0x0020, 0x0028, 0x0032, 0x0038,
          0x0040, 0x0050, 0x0054, 0x0060, 0x0070, 0x0088, 0x4008, 0x5000, 0x6000, 0x7FE0}
GROUPS |= {g for g in range(0x2000, 0x2131)} | {g for g in range(0x3002, 0x300F)}

PRIVATE = [
    (0x00070002, "Last modified time", "DT"),
    (0x00070004, "Coefficient server name", "LO"),
    (0x00070006, "Metaserver name", "LO"),
    (0x00070008, "Last accessed time", "DT"),
    (0x0007000A, "Last image inserted time", "DT"),
    (0x0007000B, "Current study indicator", "UL"),
    (0x0007000C, "Image id", "UL"),
    (0x0007000D, "List of users", "LO"),
    (0x0007000E, "User name who viewed the study", "LO"),
    (0x0007000F, "File directory", "LO"),
    (0x00070010, "Pixel maximum value", "SL"),
    (0x00070011, "Pixel minimum value", "SL"),
    (0x00070012, "Frame Number", "SL"),
    (0x00070015, "OD Lut Applicable", "LO"),
    (0x00070016, "Consolidated Server Version", "LO"),
    (0x00730010, "Calpeno Private Tag Placeholder", "LO"),
    (0x00731001, "Sending Hostname", "ST"),
    (0x00731002, "Sending IP Address", "ST"),
    (0x00731003, "Sending AE Title", "ST"),
]

LINE = re.compile(r"^\(([0-9A-Fa-f]{4})(?:-[0-9A-Fa-f]{4})?,([0-9A-Fa-f]{4})\)\t(\S+)\t(\S+)\t\S+\t(\S+)")


NAME_LENGTH = 40

# Repeating-group names ("60xx0010") as patterns over the 8 hex digits.
REPEATERS = [(re.compile(key.upper().replace("X", "[0-9A-F]") + "$"), entry[2])
             for key, entry in RepeatersDictionary.items()]


def name_of(tag, keyword):
    entry = DicomDictionary.get(tag)
    if entry and entry[2]:
        return entry[2]
    text = "%08X" % tag
    for pattern, name in REPEATERS:
        if pattern.match(text):
            return name
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])", " ", keyword)


def description(tag, keyword, retired):
    text = name_of(tag, keyword)[:NAME_LENGTH].rstrip()
    return text + " RETIRED" if retired else text


def vr_type(vr):
    vr = MULTI.get(vr, vr)
    return VRS.index(vr) if vr in VRS else 0


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/libdcmtk17/dicom.dic"
    entries = {}
    with open(path, encoding="latin-1") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            group, element = int(m.group(1), 16), int(m.group(2), 16)
            vr, keyword, source = m.group(3), m.group(4), m.group(5)
            if group not in GROUPS or source not in ("DICOM", "DICOM/retired"):
                continue
            retired = keyword.startswith("RETIRED_") or source == "DICOM/retired"
            if keyword.startswith("RETIRED_"):
                keyword = keyword[len("RETIRED_"):]
            tag = group << 16 | element
            entries.setdefault(tag, (description(tag, keyword, retired), vr_type(vr)))
    for group in {t >> 16 for t in entries}:
        entries[group << 16] = ("Group-Length", VRS.index("UL"))

    rows = sorted(entries.items())
    cut = next(i for i, (tag, _) in enumerate(rows) if tag >> 16 > 0x0007)
    private = [(tag, (text, VRS.index(vr))) for tag, text, vr in PRIVATE]
    rows = rows[:cut] + private + rows[cut:]

    out = sys.stdout
    out.write("// Generated by tools/make_tag_table.py from the DICOM data dictionary\n")
    out.write("// (entries from DCMTK's dicom.dic, names from pydicom's copy of the\n")
    out.write("// standard's dictionary); do not edit. %d entries.\n" % len(rows))
    out.write('#include "basekit/tags/TagMapper.h"\n\n')
    out.write("const char* TagMapper::m_GETable[] = {\n")
    for tag, (text, vr) in rows:
        out.write('  "%X", "%s", "%d",\n' % (tag, text, vr))
    out.write("  0, 0, 0};\n")


if __name__ == "__main__":
    main()
