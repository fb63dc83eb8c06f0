/*
 * Turns a response body into a list of presentation state names and one block of XML. The caller
 * hands over the target entity with SetXmlEntity before a read that carries XML;
 * ReadDataFromStream then fills names_ and passes the XML bytes to that entity. Representation
 * queries and the read check share one class type, so what is offered and what is accepted stay in
 * step.
 */
#include "restclients/DevivOroradezuToolkit/RestStudyDataEntity.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::StudyAtomXmlV1; }
}  // namespace

RestStudyDataEntity::RestStudyDataEntity() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

// The name list is duplicated, but entity_ points to the same object: XML read through the copy
// also shows in the original.
RestStudyDataEntity::RestStudyDataEntity(const RestStudyDataEntity& other)
    : RestResource(other),
      ResourceMetadata(other),
      IResourceStreamer(other),
      entity_(other.entity_),
      names_(other.names_) {}

// The base keeps pointers into this same object, and its part is destroyed last, so they are
// cleared while their targets still exist.
RestStudyDataEntity::~RestStudyDataEntity() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestStudyDataEntity::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestStudyDataEntity::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestStudyDataEntity::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestStudyDataEntity::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestStudyDataEntity::SetXmlEntity(TSharedPtr<Common::XmlEntity> entity) { entity_ = entity; }
RozadUvazirAderuvedu::TSharedPtr<Common::XmlEntity> RestStudyDataEntity::GetXmlEntity() { return entity_; }
std::vector<std::string>& RestStudyDataEntity::GetPresentationStateNames() { return names_; }

int64_t RestStudyDataEntity::GetStreamSize(const std::string&) const { return -1; }

bool RestStudyDataEntity::WriteDataToStream(TSharedPtr<IStream>, const std::string&) { return false; }

bool RestStudyDataEntity::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  // Checked before the stream is touched: a refused representation consumes no bytes and keeps
  // earlier results.
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream || !stream->GetCanSeek()) return false;
  IStream& in = *stream;
  const int32_t count = Internals::StrictI32(in);
  if (count > 0) {
    // Each name takes at least its 4-byte length: no list longer than that.
    if (count > Internals::BytesLeft(in) / 4) return false;
    names_.resize(static_cast<size_t>(count));
    // A failure at index i leaves the names before i replaced and the list already at its new
    // size.
    for (int32_t i = 0; i < count; ++i)
      if (!Internals::StrictSignedText(in, names_[static_cast<size_t>(i)])) return false;
  }
  // The XML length follows the last name directly, so the names must be consumed in full first.
  const int32_t length = Internals::StrictI32(in);
  // A length of zero, below zero or beyond the body still ends in true; the entity then keeps what
  // it held.
  if (length > 0 && static_cast<int64_t>(length) <= Internals::BytesLeft(in)) {
    std::vector<unsigned char> xml(static_cast<size_t>(length));
    if (Internals::ReadExact(in, xml.data(), length)) entity_->SetData(xml.data(), static_cast<uint32_t>(length));
  }
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
