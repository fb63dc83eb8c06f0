#include "restclients/DevivOroradezuToolkit/Internals/WholeBodyStreamer.h"

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {
namespace Internals {

using RozadUvazirAderuvedu::Streaming::MemoryStream;

namespace {

constexpr uint64_t MaxBodyBytes = std::numeric_limits<unsigned int>::max();
constexpr size_t BlockBytes = 1 << 20;

}  // namespace

// The body is taken in blocks of 1 MiB and then copied once into a buffer of
// its exact size: growing one buffer would copy it again at every doubling
// and touch twice the memory it ends with.
WholeBodyStreamer::TSharedPtr<WholeBodyStreamer::IStream> WholeBodyStreamer::Whole(IStream& stream) {
  std::vector<std::unique_ptr<unsigned char[]>> blocks;
  uint64_t total = 0;
  size_t last = BlockBytes;  // bytes in the last block
  for (;;) {
    if (last == BlockBytes) {
      if (total >= MaxBodyBytes) return TSharedPtr<IStream>();
      blocks.emplace_back(new unsigned char[BlockBytes]);
      last = 0;
    }
    const int read = stream.Read(blocks.back().get() + last, static_cast<unsigned int>(BlockBytes - last), 0,
                                 static_cast<int>(BlockBytes - last));
    if (read < 0) return TSharedPtr<IStream>();
    if (read == 0) break;
    last += static_cast<size_t>(read);
    total += static_cast<uint64_t>(read);
  }
  if (total == 0) return TSharedPtr<IStream>(new MemoryStream());
  if (total > MaxBodyBytes) return TSharedPtr<IStream>();
  auto* bytes = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(total)));
  if (!bytes) return TSharedPtr<IStream>();
  uint64_t done = 0;
  for (const auto& block : blocks) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(BlockBytes, total - done));
    std::memcpy(bytes + done, block.get(), n);
    done += n;
  }
  return TSharedPtr<IStream>(new MemoryStream(bytes, static_cast<unsigned int>(total), true, false));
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
