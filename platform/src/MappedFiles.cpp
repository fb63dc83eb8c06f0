/*
 * Reads a table laid out like /proc/self/maps and works out which files are mapped where, and how
 * far a module's run-time addresses lie from its link-time ones. ForEachMappedFile parses the
 * lines and hands those with a path to a callback. The two module functions build on it and follow
 * the current file's base with a BaseTracker as the lines go by. The bias is that base minus the
 * first load address found in the file's ELF headers.
 */
#include "platform/MappedFiles.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

#include "platform/src/FixedLines.h"

namespace Platform {

namespace {

// A maps line with a path is at most the path (PATH_MAX) and some 80 bytes.
constexpr size_t kLineSize = 4096 + 256;
constexpr size_t kPathSize = 4096;

bool ParseHex(const char*& at, const char* end, uint64_t& value) {
  value = 0;
  const char* first = at;
  for (; at < end; ++at) {
    unsigned digit;
    if (*at >= '0' && *at <= '9') digit = static_cast<unsigned>(*at - '0');
    else if (*at >= 'a' && *at <= 'f') digit = static_cast<unsigned>(*at - 'a' + 10);
    else if (*at >= 'A' && *at <= 'F') digit = static_cast<unsigned>(*at - 'A' + 10);
    else break;
    // With the top four bits in use, one more digit would shift them out, so a value beyond 64
    // bits fails instead of wrapping.
    if (value >> 60) return false;
    value = value << 4 | digit;
  }
  return at > first;
}

void SkipField(const char*& at, const char* end) {
  while (at < end && *at != ' ') ++at;
  while (at < end && *at == ' ') ++at;
}

// "start-end perms offset dev inode   path"
bool ParseLine(const char* line, size_t length, MappedFile& file, char* path) {
  const char* at = line;
  const char* end = line + length;
  uint64_t start = 0, stop = 0, offset = 0;
  if (!ParseHex(at, end, start) || at == end || *at++ != '-' || !ParseHex(at, end, stop)) return false;
  while (at < end && *at == ' ') ++at;
  // The permissions are four characters such as "r-xp", with the execute flag third.
  if (end - at < 4) return false;
  file.executable = at[2] == 'x';
  SkipField(at, end);
  if (!ParseHex(at, end, offset)) return false;
  while (at < end && *at == ' ') ++at;
  SkipField(at, end);  // device
  SkipField(at, end);  // inode, then the spaces before the path
  // Turns away anonymous mappings and names such as "[heap]". The path runs to the end of the
  // line, so spaces inside it are kept, and it must leave room for the terminator.
  if (at == end || *at != '/' || static_cast<size_t>(end - at) >= kPathSize) return false;
  std::memcpy(path, at, static_cast<size_t>(end - at));
  path[end - at] = '\0';
  file.start = static_cast<uintptr_t>(start);
  file.end = static_cast<uintptr_t>(stop);
  file.offset = offset;
  // Points into the caller's buffer, so the entry is valid only as long as that buffer is.
  file.path = path;
  return true;
}

bool ReadAt(int fd, void* buffer, size_t size, off_t offset) {
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::pread(fd, out, size, offset);
    if (got < 0 && errno == EINTR) continue;
    // pread may return less than asked, hence the loop; reaching the end of the file before size
    // bytes are read is a failure.
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// The link-time address of the file's first loadable segment, page-aligned
// as it is mapped; 0 when the file is no ELF module of this machine.
uintptr_t FirstLoadAddress(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uintptr_t first = 0;
  ElfW(Ehdr) header;
  if (ReadAt(fd, &header, sizeof header, 0) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) &&
      header.e_phentsize == sizeof(ElfW(Phdr))) {
    for (unsigned i = 0; i < header.e_phnum; ++i) {
      ElfW(Phdr) segment;
      if (!ReadAt(fd, &segment, sizeof segment, static_cast<off_t>(header.e_phoff + uint64_t(i) * sizeof segment)))
        break;
      if (segment.p_type != PT_LOAD) continue;
      // An alignment of 0 becomes 1, which keeps the remainder below defined. With p_vaddr
      // 0x400e10, p_offset 0xe10 and alignment 0x1000, the result is 0x400000.
      const uintptr_t align = segment.p_align > 1 ? static_cast<uintptr_t>(segment.p_align) : 1;
      // Mapped from the page that holds the segment's start.
      first = static_cast<uintptr_t>(segment.p_vaddr - segment.p_offset % align);
      break;
    }
  }
  ::close(fd);
  return first;
}

// Tracks, along the table, the base (offset-0 mapping) of the file last seen.
struct BaseTracker {
  char path[kPathSize] = {};
  uintptr_t base = 0;

  void See(const MappedFile& file) {
    // Only the offset-0 mapping sets the base; the file's later mappings are then measured from
    // it.
    if (file.offset != 0) return;
    const size_t length = std::strlen(file.path);
    std::memcpy(path, file.path, length + 1);
    base = file.start;
  }
  uintptr_t BaseOf(const MappedFile& file) const {
    // With no offset-0 mapping remembered for this file, the base is worked out from the entry:
    // start 0x7000 at offset 0x2000 gives 0x5000.
    return std::strcmp(path, file.path) == 0 ? base : static_cast<uintptr_t>(file.start - file.offset);
  }
};

void CopyCut(char* out, size_t size, const char* text) {
  if (size == 0) return;
  size_t length = std::strlen(text);
  if (length >= size) length = size - 1;
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

bool ForEachMappedFile(bool (*visit)(const MappedFile& file, void* data), void* data, const char* table) {
  bool going = true;
  return Internals::ForEachLine<kLineSize>(table, [&](const char* line, size_t length) {
    // Leaving the lambda does not end the line loop, so this flag lets the remaining lines pass
    // unparsed once a visitor has returned false.
    if (!going) return;
    char path[kPathSize];
    MappedFile file;
    if (ParseLine(line, length, file, path)) going = visit(file, data);
  });
}

bool FindMappedModule(uintptr_t address, char* path, size_t pathSize, uintptr_t& bias) {
  struct Search {
    uintptr_t address;
    BaseTracker tracker;
    bool found = false;
    uintptr_t base = 0;
    char* path;
    size_t pathSize;
  } search{address, {}, false, 0, path, pathSize};
  if (pathSize > 0) path[0] = '\0';
  ForEachMappedFile(
      [](const MappedFile& file, void* data) {
        auto* s = static_cast<Search*>(data);
        // Must run before BaseOf, so that an offset-0 mapping holding the address counts as its
        // own base.
        s->tracker.See(file);
        if (s->address < file.start || s->address >= file.end) return true;
        s->found = true;
        s->base = s->tracker.BaseOf(file);
        CopyCut(s->path, s->pathSize, file.path);
        return false;
      },
      &search);
  if (!search.found) return false;
  // A module linked at 0 and mapped at 0x5000 has bias 0x5000; one linked and mapped at 0x400000
  // has bias 0.
  bias = search.base - FirstLoadAddress(search.path);
  return true;
}

bool ForEachMappedModule(void (*visit)(const char* path, uintptr_t bias, void* data), void* data) {
  struct Listing {
    void (*visit)(const char*, uintptr_t, void*);
    void* data;
    BaseTracker tracker;
    char last[kPathSize] = {};
  } listing{visit, data, {}, {}};
  return ForEachMappedFile(
      [](const MappedFile& file, void* state) {
        auto* l = static_cast<Listing*>(state);
        l->tracker.See(file);
        // The tracker has already seen the line, since the offset-0 mapping need not be
        // executable. Executable mappings of one file that follow each other lead to a single
        // visit.
        if (!file.executable || std::strcmp(l->last, file.path) == 0) return true;
        CopyCut(l->last, sizeof l->last, file.path);
        l->visit(file.path, l->tracker.BaseOf(file) - FirstLoadAddress(file.path), l->data);
        return true;
      },
      &listing);
}

}  // namespace Platform
