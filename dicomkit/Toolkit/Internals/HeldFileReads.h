// What was read from a file a holder keeps open while it is sent.
//
// The file's marks (length, modification and inode change times) are the
// cue to look, not the verdict: ordinary tools move the change time without
// touching a byte (a hard link, chmod to the same mode, an extended
// attribute, touch -a, a rename within the folder). Each read of the file
// made for a send is recorded (where, how long, a 64-bit hash of its bytes)
// in the record of that send alone: the record belongs to the descriptor
// the send opened the file with, lives as long as the send, and is never
// shared with another send of the same file nor dropped for want of room.
// Once the marks move, the bytes decide: the file is taken as unchanged
// while every byte the send read from it still reads the same, checked in
// one pass between two looks at the marks that agree (so the pass saw one
// version of the file), and only a file whose bytes changed is refused. A
// file whose length moved, or whose reads were not all recorded (read
// before the record was made, or more of them than a record keeps) is
// refused as before, on its marks alone.
#pragma once

#include "dicomkit/Toolkit/McToolkit.h"

namespace Toolkit {

// True while the file's length and both times are those it was opened with.
bool HeldFileMarksUnchanged(const MC_HeldFile& held);

// `duplicate` (a descriptor duplicated from `fd`) reads for the same send as
// `fd`: its reads go into that send's record. End it with
// MC_Held_File_Closed before closing it.
void HeldFileRecordShared(int fd, int duplicate);

}  // namespace Toolkit
