// The exceptions of the byte streams. Every stream failure is one of these;
// what() gives the fixed text of the failing step (or zlib's own message).
#pragma once

#include <exception>
#include <string>

#include "basekit/BasekitExport.h"

// I/O, mapping, zlib and not-initialised failures.
class BASEKIT_EXPORT StreamError : public std::exception {
 public:
  explicit StreamError(const std::string& text) : text_(text) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// A memory writer could not get storage, or a finishing deflate ran out of
// room. addr() is the buffer involved (null when there was none).
class BASEKIT_EXPORT OutputBufferFull : public std::exception {
 public:
  OutputBufferFull(const void* address, const std::string& text) : address_(address), text_(text) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const void* addr() const noexcept { return address_; }

 private:
  const void* address_;
  std::string text_;
};

// For users of the streams that mark the end of their data themselves.
class BASEKIT_EXPORT NoEndOfStreamMarker : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};
