// The files behind named shared allocations: "section-v2.<name escaped>" in the
// runtime folder the budget uses (the user's for a per-user installation,
// else the machine's).
//
// One name must mean one memory for every process that holds it, so the
// file's lifetime is decided by the file itself: every holder keeps a shared
// open-file lock on its descriptor for as long as it holds the section, and
// a file is removed only by whoever takes the exclusive lock, which no
// holder's presence allows. An opener that finds its file removed between
// its open and its lock opens again (and so gets the name's current file),
// so a creator and a remover of one name never end up on two files. The
// last holder to let go removes the file, as is the cleaner of a killed last
// holder (whose lock the system dropped with its descriptors). A file that
// nobody holds but that is still there (its last holder died before it could
// remove it, and nobody could yet) is emptied by the opener that finds it,
// under the exclusive lock: a name never hands out the bytes of holders that
// have all gone.
//
// The creator of a section (the opener that finds nobody else holding its
// file) gives it its size while it still holds the exclusive lock: every
// later opener waits for its shared lock until then, and so finds the
// section at its first holder's size, never a half-made file it would size
// again in its own way. An opener that only reads (OpenExisting) never
// makes a section: a name that nobody made, or whose holders have all gone,
// is a failure rather than fresh zeros.
//
// In the machine folder, which is sticky, only a file's maker (or root) may
// remove it, so the section of two users may end with a last holder that
// cannot: that holder empties the file instead, under the same exclusive
// lock, so its memory goes all the same. The empty file stays under its
// name until its maker's cleaning or root removes it, or the name's next
// opener starts it anew (an opener that finds itself the only holder once
// its lock is had makes the section afresh rather than join an emptied one).
//
// Thread safety: free functions of no state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "memory/memutil/MemoryExport.h"
#include "platform/RuntimeFolder.h"

class MEMUTIL_EXPORT SectionFile {
 public:
  SectionFile() = delete;

  // Where the budget's sections, table and sockets live.
  static Platform::RuntimeScope Scope();
  // The file's name for a section name.
  static std::string FileName(const std::string& name);
  enum class Opening {
    CreateOrOpen,  // a writer's: makes the section when nobody holds it
    OpenExisting,  // a reader's: only a section some holder keeps
  };
  // Opens the file of `name`, read and write, with the holder's shared lock
  // taken. CreateOrOpen: when nobody else held it, the section starts anew,
  // `bytes` of zeros with their blocks reserved (a full file system fails
  // here, not with a fault while the memory is in use). OpenExisting: fails
  // when the file is missing or nobody holds it. Throws std::runtime_error
  // naming the reason. `size`, when given, gets the section's size.
  static int Open(const std::string& name, uint64_t bytes, Opening how, uint64_t* size = nullptr);
  // CreateOrOpen of an empty section.
  static int Open(const std::string& name) { return Open(name, 0, Opening::CreateOrOpen); }
  // Gives the section of `from`, which the caller holds, the name `to` in
  // one step, while nobody's section has that name (NameRuntimeFile): an
  // opener of `to` finds this section, whole as its holder made it, or none.
  // Its holders keep it; its lifetime goes on as the section of `to`. False
  // when `to` is taken (errno EEXIST) or the file could not be renamed.
  static bool Name(const std::string& from, const std::string& to);
  // Closes a holder's descriptor and removes the file when nobody else holds
  // it, also when the other holders let go at the same moment: the last one
  // out removes it, whatever the order.
  static void Release(int fd, const std::string& name);
  // Removes the file of `name` when nobody holds it. False only while an
  // open file holds it; true once no file of the name is left for this
  // caller to remove (removed now or before, or not ours to touch).
  static bool RemoveIfUnheld(const std::string& name);
  // The same for every section file nobody holds (each by its file's name):
  // what holders left that have all gone. In the sections' folder, or in
  // the folder of `scope`.
  static void RemoveAllUnheld() { RemoveAllUnheld(Scope()); }
  static void RemoveAllUnheld(Platform::RuntimeScope scope);
  // The names of the section files there now (as FileName gives them).
  static std::vector<std::string> Files(Platform::RuntimeScope scope);
  // RemoveIfUnheld by the file's name.
  static bool RemoveFileIfUnheld(const std::string& fileName) { return RemoveFileIfUnheld(Scope(), fileName); }
  static bool RemoveFileIfUnheld(Platform::RuntimeScope scope, const std::string& fileName);
};
