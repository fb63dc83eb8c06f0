// Values that arrived with the VR UN, read as the VR the dictionary gives.
//
// A data set that once passed through a system that did not know some of
// its attributes (written in implicit VR, then made explicit) carries them
// as UN: their bytes are the value as implicit VR little endian would hold
// it. The toolkit layer gives every such element whose standard tag the
// dictionary names, with a VR other than a sequence, that VR, so that its
// readers (SOP Class UID, Rows, Bits Allocated...) see the value and not its
// bytes. Sequences stay UN: their contents are not parsed a second time. An
// element whose bytes do not fit its VR (a US of three bytes) stays UN too,
// and so does one longer than a megabyte. A value the parse left in a spill
// file is loaded to be decoded: the nesting scan counts it as loaded
// (DecodesUnknownValue), so that the parsed form's bound covers it.
//
// The data set's nesting is the caller's to bound before it is parsed; the
// walk here keeps a stack of its own.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>

namespace Toolkit {

// Decodes the UN elements of `item` and of the items of its sequences;
// answers how many were decoded.
unsigned long DecodeUnknownValues(DcmItem* item);

// The VRs DCMTK holds as a string: it loads such a value whole whenever it
// writes it or reads it as text, also one it left in the file at the parse.
bool IsStringVr(DcmEVR vr);

// Whether DecodeUnknownValues decodes (and so loads) a UN value of `length`
// bytes on the tag `key`.
bool DecodesUnknownValue(const DcmTagKey& key, Uint32 length);

}  // namespace Toolkit
