/*
 * Fills a held Component from a reply made of four 32-bit header fields and the data behind them.
 * Each field goes into the Component as soon as it is read; the data is then either shared with
 * the response stream or copied out of it, depending on the kind of stream. SetComponent has to
 * come before the read, and nothing is ever sent, so the size is unknown and writing is refused.
 */
#include "restclients/DevivOroradezuToolkit/RestComponent.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::ImageComponentV1; }
}  // namespace

RestComponent::RestComponent() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestComponent::RestComponent(const RestComponent& other)
    : RestResource(other), ResourceMetadata(other), IResourceStreamer(other), component_(other.component_) {}

RestComponent::~RestComponent() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestComponent::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestComponent::GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestComponent::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestComponent::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestComponent::SetComponent(TSharedPtr<Common::Component> component) { component_ = component; }
RozadUvazirAderuvedu::TSharedPtr<Common::Component> RestComponent::GetComponent() { return component_; }

int64_t RestComponent::GetStreamSize(const std::string&) const { return -1; }

bool RestComponent::WriteDataToStream(TSharedPtr<IStream>, const std::string&) { return false; }

bool RestComponent::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  using RozadUvazirAderuvedu::Streaming::MemoryStream;
  // These three checks come before the first read, so a refusal here leaves both the stream and
  // the Component as they were.
  if (!component_) return false;
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream) return false;
  // A field is stored before the next one is read, so a failed read can leave the Component half
  // updated. With a body of 10 bytes, the sent size and the type are set, the used size finds only
  // 2 of its 4 bytes, and the result is false.
  uint32_t sentSize = 0, type = 0, usedSize = 0, allocatedSize = 0;
  if (!Internals::ReadU32(*stream, sentSize)) return false;
  component_->SetSentSize(sentSize);
  if (!Internals::ReadU32(*stream, type)) return false;
  // The type is signed but is read through the unsigned helper; the cast turns 0xFFFFFFFF back
  // into -1.
  component_->SetComponentType(static_cast<int32_t>(type));
  if (!Internals::ReadU32(*stream, usedSize)) return false;
  component_->SetUsedSize(usedSize);
  if (!Internals::ReadU32(*stream, allocatedSize)) return false;
  component_->SetAllocatedSize(allocatedSize);

  // The data begins at the current position, not at 0: in a body of 116 bytes read from its start,
  // the header takes 16 and the 100 after them are data. Since the Component keeps this very
  // stream, moving its position later also moves where the Component's data seems to begin.
  if (stream->IsType(MemoryStream::ClassTypeName)) {
    // The component shares the response itself, read position after the header.
    Common::Component::DataPtr shared = stream.DynamicCast<MemoryStream>();
    // When the cast yields nothing, control drops to the copy below, so the data still reaches the
    // Component.
    if (shared) {
      component_->SetDataToReference(shared);
      return true;
    }
  }
  component_->SetDataAsCopy(*stream);
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
