// The durable steps that the file layer's power-loss model (FileAccess.cpp,
// see platform/DurabilitySeam.h) has to see beside plain writes: a file
// made new (all of it unflushed until flushed), names made and moved in a
// folder (lost in a cut until the folder, or each of the two folders, is
// flushed) and the flushes themselves, each a point where a cut may come.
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
void NoteFileFlushed(int fd);
// `name` was just created in `folder`.
void NoteEntryMade(int folder, const std::string& name);
// renameat(2), recorded so that a cut before the folders are flushed puts
// the names back (and what `to` named before, kept meanwhile under a link).
bool Rename(int fromFolder, const std::string& from, int toFolder, const std::string& to);
void NoteFolderFlushed(int folder);

}  // namespace PowerLoss
}  // namespace Platform
