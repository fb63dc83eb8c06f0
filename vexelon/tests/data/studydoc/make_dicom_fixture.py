#!/usr/bin/python3
"""Converts DICOM headers of Debian's python3-pydicom test files into one
self-contained study document (dicom_headers.xml): the tags of each file,
pixel data and group lengths left out, go into one image delta of its own
series, with an empty template, so that a writer has to build templates and
deltas from real headers. Written from the document's format, independent of
the library. Run with the system Python: /usr/bin/python3 make_dicom_fixture.py"""
import base64
import os
from xml.sax.saxutils import quoteattr

import pydicom

FILES = ["CT_small.dcm", "MR_small.dcm", "rtplan.dcm", "test-SR.dcm", "nested_priv_SQ.dcm", "rtdose_1frame.dcm"]
BINARY_VRS = {"OB", "OW", "OF", "OD", "OL", "OV", "UN", "OB or OW", "US or OW", "US or SS or OW"}
STUDY_UID = "1.2.826.0.1.3680043.8.498.1"


def key(tag):
    return "%08x" % int(tag)


def text(value):
    if value is None:
        return ""
    if isinstance(value, bytes):
        return value.decode("latin-1")
    return str(value)


def elements(dataset, op):
    out = []
    for element in dataset:
        if element.tag == 0x7FE00010 or element.tag.element == 0:
            continue
        attributes = ("op=\"+\" " if op else "") + "tag=\"%s\"" % key(element.tag)
        if element.VR == "SQ":
            items = "".join("<val%d nbE=\"%d\">%s</val%d>" % (i + 1, len(item), elements(item, False), i + 1)
                            for i, item in enumerate(element.value))
            if not element.value:
                continue
            out.append("<sqElement %s>%s</sqElement>" % (attributes, items))
        elif element.VR in BINARY_VRS:
            raw = element.value if isinstance(element.value, bytes) else b""
            name = "binDiff" if op else "binary"
            out.append("<%s %s Encode=\"base64\" val=%s></%s>" % (name, attributes, quoteattr(
                base64.b64encode(raw).decode()), name))
        else:
            name = "diff" if op else "element"
            values = element.value
            if element.VM > 1 and not isinstance(values, (str, bytes)):
                vals = "".join(" val%d=%s" % (i + 1, quoteattr(text(v))) for i, v in enumerate(values))
                out.append("<%s %s nbE=\"%d\"%s></%s>" % (name, attributes, len(values), vals, name))
            else:
                out.append("<%s %s val=%s></%s>" % (name, attributes, quoteattr(text(values)), name))
    return "".join(out)


def main():
    folder = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")
    series, deltas = [], []
    for index, name in enumerate(FILES):
        dataset = pydicom.dcmread(os.path.join(folder, name), force=True)
        series_uid = "%s.%d" % (STUDY_UID, index + 1)
        image_uid = "%s.1" % series_uid
        dataset.SOPInstanceUID = image_uid
        dataset.SeriesInstanceUID = series_uid
        dataset.StudyInstanceUID = STUDY_UID
        series.append("<series name=\"%s\"><element tag=\"0020000e\" val=\"%s\"></element><template></template>"
                      "</series>" % (series_uid, series_uid))
        deltas.append("<idelta parent=\"%s\">%s</idelta>" % (series_uid, elements(dataset, True)))
    study = "<element tag=\"0020000d\" val=\"%s\"></element><element tag=\"00100020\" val=\"PID\"></element>" % STUDY_UID
    document = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CalpenoStudyDocument version=\"1.2\"><study>"
                + study + "".join(series) + "".join(deltas) + "</study></CalpenoStudyDocument>\n")
    with open("dicom_headers.xml", "w", encoding="utf-8") as out:
        out.write(document)


main()
