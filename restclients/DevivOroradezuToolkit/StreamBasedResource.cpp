#include "restclients/DevivOroradezuToolkit/StreamBasedResource.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;
using RozadUvazirAderuvedu::Streaming::MemoryStream;

namespace {
constexpr int kCopyChunk = 1024;
}

StreamBasedResource::StreamBasedResource() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(RepresentationConstants::OctetStream);
  SetAcceptedResourceRepresentations({RepresentationConstants::OctetStream});
}

StreamBasedResource::~StreamBasedResource() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

void StreamBasedResource::Configure(const std::string& classType, const std::vector<std::string>& accepted) {
  SetResourceRepresentation(classType);
  for (const std::string& r : accepted) AddAcceptedResourceRepresentation(r);
}

bool StreamBasedResource::SetStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!IsResourceRepresentationAcceptable(representation)) return false;
  stream_ = stream;
  SetResourceRepresentation(representation);
  return true;
}

TSharedPtr<IStream> StreamBasedResource::GetStream() { return stream_; }

int64_t StreamBasedResource::GetStreamSize(const std::string& representation) const {
  if (!IsResourceRepresentationAcceptable(representation) || !stream_ || !stream_->GetCanSeek()) return -1;
  return stream_->GetLength();
}

std::string StreamBasedResource::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  for (const std::string& c : candidates)
    if (IsResourceRepresentationAcceptable(c)) return c;
  return std::string();
}

std::string StreamBasedResource::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return GetPreferredToStreamRepresentation(candidates);
}

void StreamBasedResource::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  out = GetAcceptedResourceRepresentations();
}

void StreamBasedResource::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  out = GetAcceptedResourceRepresentations();
}

bool StreamBasedResource::WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!IsResourceRepresentationAcceptable(representation) || !stream_) return false;
  const int64_t length = stream_->GetLength();
  if (length < 0 || length > static_cast<int64_t>(UINT32_MAX)) return false;
  // The payload is the whole held stream, wherever an earlier send (a repeat
  // after 415, say) left its read position.
  if (stream_->GetCanSeek()) stream_->PutPosition(0);
  const int64_t before = stream->GetCanSeek() ? stream->GetLength() : -1;
  unsigned char prefix[4];
  Internals::StoreU32(prefix, static_cast<uint32_t>(length));
  stream->Write(prefix, 4, 0, 4);
  if (!stream->CopyFromStream(*stream_, length, kCopyChunk)) return false;
  // Fewer bytes than the length field says would be a lying body.
  return before < 0 || stream->GetLength() - before == 4 + length;
}

bool StreamBasedResource::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!IsResourceRepresentationAcceptable(representation)) return false;
  if (!stream) return false;  // a reply without a body is not a payload of length 0
  if (!stream_) stream_ = TSharedPtr<IStream>(new MemoryStream());
  uint32_t n = 0;
  Internals::ReadU32(*stream, n);  // a short read leaves 0
  if (n == 0) return true;
  // A length beyond the body is a lie: refuse it before copying anything.
  const int64_t left = Internals::BytesLeft(*stream);
  if (left >= 0 && static_cast<int64_t>(n) > left) return false;
  const bool measurable = stream_->GetCanSeek();
  const int64_t before = measurable ? stream_->GetLength() : 0;
  if (!stream_->CopyFromStream(*stream, n, kCopyChunk)) return false;
  // A body that cannot tell its length may still end early.
  return !measurable || stream_->GetLength() - before == static_cast<int64_t>(n);
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
