#include "restclients/DevivOroradezuToolkit/Internals/WholeBodyStreamer.h"

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {
namespace Internals {

using RozadUvazirAderuvedu::Streaming::MemoryStream;

namespace {

constexpr size_t kFirstCapacity = 64 * 1024;

struct FreeBytes {
  void operator()(unsigned char* bytes) const { std::free(bytes); }
};

}  // namespace

// The body goes into one buffer that doubles as it fills and is trimmed to
// its size at the end; the memory stream then takes that buffer over, so the
// bytes are never copied a second time. A buffer this large lives in its own
// mapping, which the C library grows and trims by remapping pages, not by
// copying, and pages of its capacity never written are never touched.
WholeBodyStreamer::TSharedPtr<WholeBodyStreamer::IStream> WholeBodyStreamer::Whole(IStream& stream,
                                                                                    uint64_t maxBodyBytes,
                                                                                    bool* tooLong) {
  if (tooLong) *tooLong = false;
  const uint64_t bound = std::min<uint64_t>(maxBodyBytes, kMaxBodyBytes);
  std::unique_ptr<unsigned char, FreeBytes> buffer;
  uint64_t capacity = 0;
  uint64_t total = 0;
  for (;;) {
    if (total == capacity) {
      // One byte past the bound is room enough to see that a body is too long.
      if (total > bound) {
        if (tooLong) *tooLong = true;
        return TSharedPtr<IStream>();
      }
      const uint64_t grown = std::min<uint64_t>(std::max<uint64_t>(capacity * 2, kFirstCapacity), bound + 1);
      auto* larger = static_cast<unsigned char*>(std::realloc(buffer.get(), static_cast<size_t>(grown)));
      if (!larger) return TSharedPtr<IStream>();
      buffer.release();
      buffer.reset(larger);
      capacity = grown;
    }
    const uint64_t room = std::min<uint64_t>(capacity - total, std::numeric_limits<int>::max());
    const int read = stream.Read(buffer.get() + total, static_cast<unsigned int>(room), 0, static_cast<int>(room));
    if (read < 0) return TSharedPtr<IStream>();
    if (read == 0) break;
    total += static_cast<uint64_t>(read);
  }
  if (total > bound) {
    if (tooLong) *tooLong = true;
    return TSharedPtr<IStream>();
  }
  if (total == 0) return TSharedPtr<IStream>(new MemoryStream());
  if (total < capacity) {
    if (auto* trimmed = static_cast<unsigned char*>(std::realloc(buffer.get(), static_cast<size_t>(total)))) {
      buffer.release();
      buffer.reset(trimmed);
    }
  }
  return TSharedPtr<IStream>(new MemoryStream(buffer.release(), static_cast<unsigned int>(total), true, false));
}

bool WholeBodyStreamer::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!stream || stream->GetCanSeek()) return inner_.ReadDataFromStream(stream, representation);
  TSharedPtr<IStream> whole = Whole(*stream, maxBodyBytes_, &tooLong_);
  if (!whole) return false;
  return inner_.ReadDataFromStream(whole, representation);
}

int64_t WholeBodyStreamer::GetStreamSize(const std::string& representation) const {
  return inner_.GetStreamSize(representation);
}
std::string WholeBodyStreamer::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return inner_.GetPreferredToStreamRepresentation(candidates);
}
std::string WholeBodyStreamer::GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const {
  return inner_.GetPreferredFromStreamRepresentation(candidates);
}
void WholeBodyStreamer::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  inner_.GetSupportedToStreamRepresentations(out);
}
void WholeBodyStreamer::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  inner_.GetSupportedFromStreamRepresentations(out);
}
bool WholeBodyStreamer::WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) {
  return inner_.WriteDataToStream(stream, representation);
}

}  // namespace Internals
}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
