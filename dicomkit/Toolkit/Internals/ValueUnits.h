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

// Whether DCMTK may load the value of `length` bytes of the private element
// `key` read in an implicit syntax, whatever its creator: some creator in
// the dictionary gives the element a string VR, or a VR whose units
// `length` does not fill. An element no creator names is read as UN.
bool PrivateValueMayLoad(const DcmTagKey& key, uint64_t length);

}  // namespace Toolkit
