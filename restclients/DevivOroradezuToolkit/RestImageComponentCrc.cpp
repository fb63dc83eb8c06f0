/*
 * Reads a five-byte response into a CRC and a flag that says whether the CRC is enabled; it has no
 * request body. The constructor makes the object its own metadata and streamer part. The setters
 * and the response reader fill the same two fields, so a completed read replaces whatever a caller
 * set before.
 */
#include "restclients/DevivOroradezuToolkit/RestImageComponentCrc.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::ImageComponentCRCV1; }
}  // namespace

RestImageComponentCrc::RestImageComponentCrc() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestImageComponentCrc::RestImageComponentCrc(const RestImageComponentCrc& other)
    : RestResource(other),
      ResourceMetadata(other),
      IResourceStreamer(other),
      crc_(other.crc_),
      crcEnabled_(other.crcEnabled_) {}

RestImageComponentCrc::~RestImageComponentCrc() {
  // Undoes the constructor's wiring while the metadata and streamer bases still exist;
  // RestResource, the first base, is destroyed after them.
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestImageComponentCrc::GetPreferredToStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestImageComponentCrc::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestImageComponentCrc::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestImageComponentCrc::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestImageComponentCrc::SetCrc(uint32_t crc) { crc_ = crc; }
uint32_t RestImageComponentCrc::GetCrc() const { return crc_; }
void RestImageComponentCrc::SetIsCrcEnabled(bool enabled) { crcEnabled_ = enabled; }
bool RestImageComponentCrc::GetIsCrcEnabled() const { return crcEnabled_; }

// The body has a fixed layout, so its size is known before any response arrives: 1 flag byte + 4
// CRC bytes = 5.
int64_t RestImageComponentCrc::GetStreamSize(const std::string& representation) const {
  return Internals::IsClassRepresentation(ClassType(), representation) ? 5 : -1;
}

// Refuses without touching the stream, since this resource has nothing to send.
bool RestImageComponentCrc::WriteDataToStream(TSharedPtr<IStream>, const std::string&) { return false; }

bool RestImageComponentCrc::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream) return false;
  uint8_t flag = 0;
  if (!Internals::ReadU8(*stream, flag)) return false;
  crcEnabled_ = flag != 0;
  // Read into a local first, so a body that ends inside these four bytes leaves the earlier value
  // in crc_. A body of the single byte 1 thus enables the CRC, keeps the old number and returns
  // false.
  uint32_t crc = 0;
  if (!Internals::ReadU32(*stream, crc)) return false;
  crc_ = crc;
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
