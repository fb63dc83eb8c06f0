// The durable steps that the file layer's power-loss model (FileAccess.cpp,
// see platform/DurabilitySeam.h) has to see beside plain writes: a file
// made new (all of it unflushed until flushed), names made and moved in a
// folder (lost in a cut until the folder, or each of the two folders, is
// flushed), names removed, and the points before flushes where a cut may
// come.
// Outside power-loss mode, and in builds without the seam, each is the bare
// system call or nothing. Internal to the platform library.
#pragma once

#include <string>

namespace Platform {
namespace PowerLoss {

// The point every flush reaches first ("Platform::SyncFileData.before").
void BeforeFlush();
// `fd` was just created: its length and every byte count as unflushed.
void NoteNewFile(int fd);
// `name` was just created in `folder`.
void NoteEntryMade(int folder, const std::string& name);
// renameat(2), recorded so that a cut before the folders are flushed puts
// the names back (and what `to` named before, kept meanwhile under a link).
bool Rename(int fromFolder, const std::string& from, int toFolder, const std::string& to);
// unlinkat(2) of a file, recorded so that a cut before the folder is flushed
// brings the name back (the file kept meanwhile under a link).
bool Remove(int folder, const std::string& name);
// Flushes are not told: the model sees the system calls themselves
// (FileAccess.cpp), so that only a flush that was made counts.

}  // namespace PowerLoss
}  // namespace Platform
