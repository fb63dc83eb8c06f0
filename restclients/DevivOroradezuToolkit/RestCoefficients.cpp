/*
 * Moves one set of coefficient blocks both ways: the held object writes the request and is then
 * loaded from the reply. The class is its own metadata and streamer, which the constructor
 * registers with the resource base and the destructor withdraws. Size, write and read first
 * compare the representation with the class type and then leave the work to the held Coefficients,
 * so SetCoefficients has to come before a transfer.
 */
#include "restclients/DevivOroradezuToolkit/RestCoefficients.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::VexelonCoeffV1; }
}  // namespace

RestCoefficients::RestCoefficients() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestCoefficients::RestCoefficients(const RestCoefficients& other)
    : RestResource(other), ResourceMetadata(other), IResourceStreamer(other), coefficients_(other.coefficients_) {}

// The body of a derived destructor runs before its base parts go. RestResource is the first base
// and so is destroyed last; without these two calls it would still hold pointers to metadata and
// streamer parts that are already gone.
RestCoefficients::~RestCoefficients() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestCoefficients::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestCoefficients::GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestCoefficients::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestCoefficients::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestCoefficients::SetCoefficients(TSharedPtr<Common::Coefficients> coefficients) { coefficients_ = coefficients; }
RozadUvazirAderuvedu::TSharedPtr<Common::Coefficients> RestCoefficients::GetCoefficients() { return coefficients_; }

int64_t RestCoefficients::GetStreamSize(const std::string& representation) const {
  // The representation is checked before the held object is used, so a foreign one gives -1 even
  // when no Coefficients was set.
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return -1;
  return static_cast<int64_t>(coefficients_->GetTotalSize());
}

bool RestCoefficients::WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  IStream& target = *stream;
  return coefficients_->WriteBlocksToStream(target);
}

bool RestCoefficients::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream) return false;  // a reply without a body carries no blocks
  // Loads into the same object that SetCoefficients received, so a holder of that pointer sees the
  // returned blocks without another call.
  return coefficients_->LoadBlocksFromStream(*stream);
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
