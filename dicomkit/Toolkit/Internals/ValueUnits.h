// Values DCMTK loads although the parse left them in their file.
//
// DCMTK writes a value that stayed in its file (a spill file, an opened
// file) by reading it back in pieces of its VR's units (4 bytes of a UL, 8
// of an FD). A value whose length is not a whole number of those units (a
// vendor's private UL of 4,098 bytes, legal where its creator gives the VR)
// cannot be read back that way, and DCMTK then writes the element empty,
// without an error. Such values are loaded into memory before a write, and
// DCMTK writes every byte of them from there; the nesting scan counts them
// as loaded (EndsInPartOfAUnit).
//
// DCMTK also pads as it writes: an OB or UN value (any it holds as bytes,
// OW aside) of odd length gets a zero byte more, loaded whole for it. A
// value still in its file at the write is padded after the lengths of the
// items and groups that hold it were counted without that byte, and the
// file then ends each such item one byte early (every element after it is
// lost to every reader). Such values are loaded before a write counts any
// length (DCMTK loads them while it writes anyway); loading pads them.
//
// In an implicit syntax a private element takes the VR its creator's
// dictionary gives it; the scan does not follow creators, so it asks
// whether any creator could give the element a VR whose value is loaded
// (PrivateValueMayLoad): a string VR (DCMTK loads those whole to write
// them), or units its length does not fill.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <cstdint>

namespace Toolkit {

// Whether a value of `length` bytes in `vr` ends part-way through a unit.
bool EndsInPartOfAUnit(DcmEVR vr, uint64_t length);

// Loads each value of `item` and of the items of its sequences that is still
// in its file and ends part-way through a unit of its VR; false when one of
// them cannot be loaded whole (then nothing may be written).
bool LoadValuesEndingInPartOfAUnit(DcmItem& item);

// Whether DCMTK writes `element`'s value with a zero byte more than its
// length says (PaddedWhenWritten), and loads every such value below
// `object` (an element, a sequence, an item or a data set) still in its
// file; false when one of them cannot be loaded whole (then nothing may be
// written).
bool PaddedWhenWritten(DcmElement& element);
bool LoadValuesPaddedWhenWritten(DcmObject& object);

// Pads each OW value of odd length below `item` to even length with a zero
// byte, as the standard pads a value of odd length (DCMTK keeps such a value
// as it came, and writes it so); false when one could not be padded.
bool PadOddWordValues(DcmItem& item);

// Whether DCMTK may load the value of `length` bytes of the private element
// `key` read in an implicit syntax, whatever its creator: some creator in
// the dictionary gives the element a string VR, or a VR whose units
// `length` does not fill. An element no creator names is read as UN.
bool PrivateValueMayLoad(const DcmTagKey& key, uint64_t length);

}  // namespace Toolkit
