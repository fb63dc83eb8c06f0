/*
 * Maps a file and lets an InputMemStream over the mapping do the reading. Open must come before
 * CurPos and ReadBytes, which throw without it, while Size answers 0. A failed Open leaves no
 * stream, since the previous file is dropped first.
 */
#include "basekit/iostreams/InputFSStream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "basekit/iostreams/InputMemStream.h"
#include "basekit/iostreams/StreamErrors.h"

InputFSStream::InputFSStream() = default;

InputFSStream::~InputFSStream() {
  // The stream points into the mapping, so it goes first.
  stream_.reset();
  map_.close();
}

void InputFSStream::Open(const ACE_CString& path) {
  stream_.reset();
  map_.close();
  if (map_.map(path.c_str(), static_cast<size_t>(-1), O_RDONLY, 0, PROT_READ, MAP_PRIVATE) != 0) {
    // An empty file cannot be mapped; it reads as empty.
    struct stat info;
    // Only an existing regular file of size 0 gets past this check.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0)
      throw StreamError("Map Failed!");
    map_.close();
    stream_.reset(new InputMemStream(nullptr, 0));
    return;
  }
  stream_.reset(new InputMemStream(map_.addr(), static_cast<unsigned long>(map_.size())));
}

unsigned long InputFSStream::CurPos() const {
  if (!stream_) throw StreamError("Stream not Initialized!");
  return stream_->CurPos();
}

unsigned long InputFSStream::ReadBytes(void* buffer, unsigned long count) {
  if (!stream_) throw StreamError("Stream not Initialized!");
  return stream_->ReadBytes(buffer, count);
}

unsigned long InputFSStream::Size() const { return stream_ ? stream_->Size() : 0; }
