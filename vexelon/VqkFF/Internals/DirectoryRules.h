// Rules of the directory's files shared by its parts (ComponentDirectory*.cpp):
// the creation mark's values and what makes a header the one an entry names.
#pragma once

#include <cstdint>

#include "vexelon/VqkFF/StudyFileFormat.h"

namespace DirectoryRules {

// The pending size that makes the pending fields the creation mark (with
// state 0); a deletion stores a component's allocated size there, never -1.
constexpr int32_t kCreationMark = -1;

// The data checksum a new component carries until its creation is flushed:
// no bytes have the checksum 0, so with a used size of 0 it never matches,
// and a creation stopped before its first used size was set is told from an
// empty component that was committed.
constexpr uint32_t kUnflushedCreationCrc = 0xFFFFFFFFu;

// Whether a component header is the one a live entry describes: its own
// id, its name's hash, type, allocated size and attribute, and a used size
// its data area holds.
inline bool HeaderAgrees(const SComponentHeader& header, const SDirInfo& entry) {
  return header.ValidateMarks() == 0 && header.id() == entry.id() &&
         ComponentNameHash(header.UID().c_str()) == entry.Hash() && header.Type() == entry.Type() &&
         header.AllocatedSize() >= 0 && static_cast<uint32_t>(header.AllocatedSize()) == entry.AllocatedSize() &&
         header.Attribute() == entry.Attribute() &&
         (header.IsVersion1_0() || (header.UsedSize() >= 0 && header.UsedSize() <= header.AllocatedSize()));
}

}  // namespace DirectoryRules
