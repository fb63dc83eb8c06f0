// OpenJPEG code streams held in memory, for the benchmarks that run OpenJPEG
// beside the codec on the same pixels.
#pragma once

#include <openjpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace BenchSupport {

struct MemoryStream {
  std::vector<uint8_t> bytes;
  size_t position = 0;
  bool output = false;
};

inline OPJ_SIZE_T StreamRead(void* buffer, OPJ_SIZE_T size, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  if (s->position >= s->bytes.size()) return static_cast<OPJ_SIZE_T>(-1);
  const size_t n = std::min<size_t>(size, s->bytes.size() - s->position);
  std::memcpy(buffer, s->bytes.data() + s->position, n);
  s->position += n;
  return n;
}

inline OPJ_SIZE_T StreamWrite(void* buffer, OPJ_SIZE_T size, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  if (s->bytes.size() < s->position + size) s->bytes.resize(s->position + size);
  std::memcpy(s->bytes.data() + s->position, buffer, size);
  s->position += size;
  return size;
}

// A writer may move past the end; the gap is zeros, as in a file.
inline void Reposition(MemoryStream* s, size_t position) {
  s->position = position;
  if (s->output && s->position > s->bytes.size()) s->bytes.resize(s->position);
}

inline OPJ_OFF_T StreamSkip(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  Reposition(s, s->position + static_cast<size_t>(n));
  return n;
}

inline OPJ_BOOL StreamSeek(OPJ_OFF_T n, void* user) {
  Reposition(static_cast<MemoryStream*>(user), static_cast<size_t>(n));
  return OPJ_TRUE;
}

// A stream over `memory`; input streams read its bytes, output streams fill it.
inline opj_stream_t* OpenStream(MemoryStream& memory, bool input) {
  memory.output = !input;
  opj_stream_t* stream = opj_stream_create(1 << 20, input ? OPJ_TRUE : OPJ_FALSE);
  opj_stream_set_user_data(stream, &memory, nullptr);
  opj_stream_set_user_data_length(stream, memory.bytes.size());
  opj_stream_set_read_function(stream, StreamRead);
  opj_stream_set_write_function(stream, StreamWrite);
  opj_stream_set_skip_function(stream, StreamSkip);
  opj_stream_set_seek_function(stream, StreamSeek);
  return stream;
}

}  // namespace BenchSupport
