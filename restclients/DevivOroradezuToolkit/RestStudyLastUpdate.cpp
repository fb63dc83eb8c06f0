/*
 * Holds a date and a time as two raw 32-bit numbers, filled either by the setters or from a
 * response body. ReadDataFromStream overwrites whatever the setters stored, and the numbers are
 * neither interpreted nor range-checked here. No body length is remembered, so GetStreamSize
 * depends on the accepted representations instead of on an earlier read.
 */
#include "restclients/DevivOroradezuToolkit/RestStudyLastUpdate.h"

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

RestStudyLastUpdate::RestStudyLastUpdate() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestStudyLastUpdate::RestStudyLastUpdate(const RestStudyLastUpdate& other)
    : RestResource(other), ResourceMetadata(other), IResourceStreamer(other), date_(other.date_), time_(other.time_) {}

// The base must not keep pointers to parts of this object that are destroyed before it.
RestStudyLastUpdate::~RestStudyLastUpdate() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestStudyLastUpdate::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestStudyLastUpdate::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestStudyLastUpdate::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestStudyLastUpdate::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestStudyLastUpdate::SetDate(uint32_t date) { date_ = date; }
uint32_t RestStudyLastUpdate::GetDate() const { return date_; }
void RestStudyLastUpdate::SetTime(uint32_t time) { time_ = time; }
uint32_t RestStudyLastUpdate::GetTime() const { return time_; }

int64_t RestStudyLastUpdate::GetStreamSize(const std::string& representation) const {
  // This looks in the accepted list, not at the class type, so a representation that
  // ReadDataFromStream takes can still answer -1. The 8 is two 4-byte fields.
  return Internals::IsOneOf(GetAcceptedResourceRepresentations(), representation) ? 8 : -1;
}

bool RestStudyLastUpdate::WriteDataToStream(TSharedPtr<IStream>, const std::string&) { return false; }

bool RestStudyLastUpdate::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  // No seek test here: the two reads run straight through and need neither the length nor the
  // bytes left.
  if (!stream) return false;
  // Date comes first on the wire. If it fails, the time is not attempted; with a 6-byte body the
  // date is replaced and the result is false, so after a failure the pair may not belong together.
  if (!Internals::ReadU32(*stream, date_)) return false;
  return Internals::ReadU32(*stream, time_);
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
