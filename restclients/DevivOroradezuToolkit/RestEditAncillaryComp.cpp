/*
 * Sends one held XML entity as a request body and takes nothing from the response. The constructor
 * registers the object as its own metadata and streamer part, under the one class type that the
 * representation answers and the write check also use. An entity must be set before a write. The
 * write tests every reason for a false return before the first byte goes out.
 */
#include "restclients/DevivOroradezuToolkit/RestEditAncillaryComp.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyWrites.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::AncillaryComponentV1; }
}  // namespace

RestEditAncillaryComp::RestEditAncillaryComp() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestEditAncillaryComp::RestEditAncillaryComp(const RestEditAncillaryComp& other)
    : RestResource(other),
      ResourceMetadata(other),
      IResourceStreamer(other),
      entity_(other.entity_),
      xmlVersion_(other.xmlVersion_) {}

RestEditAncillaryComp::~RestEditAncillaryComp() {
  // Both pointers lead into this object. Bases are destroyed in reverse order, so RestResource
  // outlives the metadata and streamer parts and must not keep pointers to them.
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestEditAncillaryComp::GetPreferredToStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestEditAncillaryComp::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestEditAncillaryComp::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestEditAncillaryComp::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestEditAncillaryComp::SetXmlEntity(TSharedPtr<Common::XmlEntity> entity) { entity_ = entity; }
RozadUvazirAderuvedu::TSharedPtr<Common::XmlEntity> RestEditAncillaryComp::GetXmlEntity() { return entity_; }
void RestEditAncillaryComp::SetXmlVersion(const std::string& version) { xmlVersion_ = version; }
std::string RestEditAncillaryComp::GetXmlVersion() { return xmlVersion_; }

// Answers -1 whatever the representation or the held entity, so a caller gets no body length in
// advance.
int64_t RestEditAncillaryComp::GetStreamSize(const std::string&) const { return -1; }

bool RestEditAncillaryComp::WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!stream->GetCanWrite()) return false;
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  // Comes after the two checks above, so an unwritable target or a foreign representation gives
  // false even when no entity is held.
  const Common::XmlEntity& entity = Internals::Held(entity_);
  const uint32_t length = entity.GetDataLength();
  // The data length is passed to Write as an int, so 2147483647 is the largest that fits;
  // 2147483648 would turn negative. Refusing here leaves the stream untouched.
  if (length > static_cast<uint32_t>(INT32_MAX) || entity.GetVqkffVersion().size() > INT32_MAX ||
      entity.GetUri().size() > INT32_MAX)
    return false;
  IStream& out = *stream;
  Internals::WriteU32(out, entity.GetCrc());
  Internals::WriteU8(out, entity.GetIsCompressed());
  Internals::WriteU32(out, entity.GetAllocatedSize());
  Internals::WriteText(out, entity.GetVqkffVersion());
  Internals::WriteText(out, entity.GetUri());
  Internals::WriteU32(out, length);
  // With a data length of 0 the body ends at its count field.
  if (length > 0 && entity.GetData()) out.Write(entity.GetData(), length, 0, static_cast<int>(length));
  return true;
}

// Looks at neither argument, so a response without a body counts as read.
bool RestEditAncillaryComp::ReadDataFromStream(TSharedPtr<IStream>, const std::string&) { return true; }

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
