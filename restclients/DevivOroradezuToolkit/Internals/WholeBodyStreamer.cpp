#include "restclients/DevivOroradezuToolkit/Internals/WholeBodyStreamer.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {
namespace Internals {

using RozadUvazirAderuvedu::Streaming::MemoryStream;

namespace {

constexpr uint64_t MaxBodyBytes = std::numeric_limits<unsigned int>::max();
constexpr uint64_t FirstBlockBytes = 1 << 20;

// Growth of the buffer is by doubling: large blocks are remapped, not copied.
// A malloc'd buffer that frees itself unless handed over.
struct Buffer {
  unsigned char* data = nullptr;
  uint64_t capacity = 0;
  uint64_t length = 0;
  ~Buffer() { std::free(data); }
  bool Reserve(uint64_t wanted) {
    if (wanted <= capacity) return true;
    auto* grown = static_cast<unsigned char*>(std::realloc(data, wanted));
    if (!grown) return false;
    data = grown;
    capacity = wanted;
    return true;
  }
};

}  // namespace

WholeBodyStreamer::TSharedPtr<WholeBodyStreamer::IStream> WholeBodyStreamer::Whole(IStream& stream) {
  Buffer buffer;
  int64_t announced = -1;
  try {
    announced = stream.GetLength();
  } catch (...) {
    // A stream fed as the answer arrives may not know its length.
  }
  if (announced > static_cast<int64_t>(MaxBodyBytes)) return TSharedPtr<IStream>();
  // One more byte than announced, so the end shows without a regrowth.
  if (!buffer.Reserve(announced >= 0 ? static_cast<uint64_t>(announced) + 1 : FirstBlockBytes))
    return TSharedPtr<IStream>();
  for (;;) {
    if (buffer.length == buffer.capacity) {
      if (buffer.capacity >= MaxBodyBytes) return TSharedPtr<IStream>();
      uint64_t next = buffer.capacity * 2;
      if (next > MaxBodyBytes) next = MaxBodyBytes;
      if (!buffer.Reserve(next)) return TSharedPtr<IStream>();
    }
    uint64_t room = buffer.capacity - buffer.length;
    if (room > static_cast<uint64_t>(std::numeric_limits<int>::max())) room = std::numeric_limits<int>::max();
    const int read = stream.Read(buffer.data + buffer.length, static_cast<unsigned int>(room), 0,
                                 static_cast<int>(room));
    if (read < 0) return TSharedPtr<IStream>();
    if (read == 0) break;
    buffer.length += static_cast<uint64_t>(read);
  }
  if (buffer.length == 0) return TSharedPtr<IStream>(new MemoryStream());
  auto* whole = new MemoryStream(buffer.data, static_cast<unsigned int>(buffer.length), true, false);
  buffer.data = nullptr;  // the stream owns it now
  return TSharedPtr<IStream>(whole);
}

bool WholeBodyStreamer::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!stream || stream->GetCanSeek()) return inner_.ReadDataFromStream(stream, representation);
  TSharedPtr<IStream> whole = Whole(*stream);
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
