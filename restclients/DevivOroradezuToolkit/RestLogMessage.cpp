/*
 * Sends a log message of two numbers and two texts and reads back one 32-bit result. The four
 * values are given to the second constructor, written by WriteDataToStream in that same order, and
 * the answer is kept for GetLogResult. The write makes its checks first, so a refused message
 * leaves the stream untouched.
 */
#include "restclients/DevivOroradezuToolkit/RestLogMessage.h"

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
const std::string& ClassType() { return RepresentationConstants::LogMessageV1; }
}  // namespace

RestLogMessage::RestLogMessage() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestLogMessage::RestLogMessage(const RestLogMessage& other)
    : RestResource(other),
      ResourceMetadata(other),
      IResourceStreamer(other),
      firstValue_(other.firstValue_),
      secondValue_(other.secondValue_),
      firstText_(other.firstText_),
      secondText_(other.secondText_),
      logResult_(other.logResult_) {}

RestLogMessage::~RestLogMessage() {
  // Drops the pointers to this object that the constructor handed to the base.
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestLogMessage::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestLogMessage::GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestLogMessage::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestLogMessage::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

// Delegates to the default constructor, which does the metadata and streamer wiring and sets the
// class type; without it the message would hold values but no streamer.
RestLogMessage::RestLogMessage(int32_t firstValue, uint32_t secondValue, const std::string& firstText,
                               const std::string& secondText)
    : RestLogMessage() {
  firstValue_ = firstValue;
  secondValue_ = secondValue;
  firstText_ = firstText;
  secondText_ = secondText;
}

// Holds a response value only after ReadDataFromStream has returned true; a refused read leaves
// the earlier one.
int RestLogMessage::GetLogResult() const { return logResult_; }

// The length is never announced, although both texts are known here.
int64_t RestLogMessage::GetStreamSize(const std::string&) const { return -1; }

bool RestLogMessage::WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) {
  IStream& out = *stream;
  if (!out.GetCanWrite()) return false;
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  // Both texts are tested before the first number is written, so an oversized second text cannot
  // leave half a body behind.
  if (firstText_.size() > INT32_MAX || secondText_.size() > INT32_MAX) return false;
  Internals::WriteI32(out, firstValue_);
  Internals::WriteU32(out, secondValue_);
  Internals::WriteText(out, firstText_);
  Internals::WriteText(out, secondText_);
  return true;
}

bool RestLogMessage::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream || !stream->GetCanSeek()) return false;
  // The value is stored without being judged: true means a result was read, not that it reports
  // success. A body shorter than four bytes throws from the strict read, and logResult_ keeps its
  // old value.
  logResult_ = Internals::StrictI32(*stream);
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
