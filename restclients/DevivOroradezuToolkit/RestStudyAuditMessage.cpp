/*
 * Sends a study audit message and, from the reply, either accepts a fixed marker or refills the
 * same held message. The stream's length alone decides which kind of reply it is, before anything
 * is read. Writer and reader list the same eight fields in the same order with no tags between
 * them, so a change to one side needs the same change to the other. The held message must be set
 * before a write, but a marker reply is handled without it.
 */
#include "restclients/DevivOroradezuToolkit/RestStudyAuditMessage.h"

#include <cstring>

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
const std::string& ClassType() { return RepresentationConstants::SBSendStudyAuditMessageV1; }
}  // namespace

RestStudyAuditMessage::RestStudyAuditMessage() {
  // Both calls pass parts of this object, so the registrations must not outlive it.
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

// Both objects point at one message afterwards, so a reply read through either shows in both.
RestStudyAuditMessage::RestStudyAuditMessage(const RestStudyAuditMessage& other)
    : RestResource(other), ResourceMetadata(other), IResourceStreamer(other), message_(other.message_) {}

RestStudyAuditMessage::~RestStudyAuditMessage() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestStudyAuditMessage::GetPreferredToStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestStudyAuditMessage::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestStudyAuditMessage::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestStudyAuditMessage::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

namespace {
constexpr char kMetadataOnly[] = "METADATA ONLY";
// sizeof counts the closing zero byte: 14 - 1 = 13 characters on the wire.
constexpr uint32_t kMetadataOnlyLength = sizeof kMetadataOnly - 1;
}  // namespace

void RestStudyAuditMessage::SetStudyAuditMessage(TSharedPtr<Common::StudyAuditMessage> message) { message_ = message; }
RozadUvazirAderuvedu::TSharedPtr<Common::StudyAuditMessage>& RestStudyAuditMessage::GetStudyAuditMessage() {
  return message_;
}

int64_t RestStudyAuditMessage::GetStreamSize(const std::string&) const { return -1; }

bool RestStudyAuditMessage::WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) {
  IStream& out = *stream;
  if (!out.GetCanWrite()) return false;
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  const Common::StudyAuditMessage& m = Internals::Held(message_);
  // All seven texts are measured before the first write, so a text over the limit is refused with
  // no part of the message in the target.
  for (const std::string* text : {&m.GetUserId(), &m.GetAppType(), &m.GetUserLocation(), &m.GetUserIPAddress(),
                                  &m.GetAlternateUserId(), &m.GetPatientId(), &m.GetAccessionNumber()})
    if (text->size() > INT32_MAX) return false;
  Internals::WriteText(out, m.GetUserId());
  Internals::WriteText(out, m.GetAppType());
  Internals::WriteText(out, m.GetUserLocation());
  Internals::WriteText(out, m.GetUserIPAddress());
  Internals::WriteU32(out, m.GetAccessType());
  Internals::WriteText(out, m.GetAlternateUserId());
  Internals::WriteText(out, m.GetPatientId());
  Internals::WriteText(out, m.GetAccessionNumber());
  return true;
}

bool RestStudyAuditMessage::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream || !stream->GetCanSeek()) return false;
  IStream& in = *stream;
  // A full message cannot be this short: seven texts with a u32 length each and one u32 field take
  // at least 32 bytes. The marker has no length prefix, so its 13 bytes are read by count.
  if (in.GetLength() == kMetadataOnlyLength) {
    // The service kept only the metadata: nothing to store.
    return Internals::StrictText(in, kMetadataOnlyLength) == kMetadataOnly;
  }
  // Fetched before the first field is read, so a missing message raises its error with the body
  // still unread.
  Common::StudyAuditMessage& m = Internals::Held(message_);
  // Fields are stored one by one; when the body ends early, those already read stay replaced.
  m.SetUserId(Internals::StrictText(in));
  m.SetAppType(Internals::StrictText(in));
  m.SetUserLocation(Internals::StrictText(in));
  m.SetUserIPAddress(Internals::StrictText(in));
  // Read as signed and cast back, which keeps the bits: 0x80000000 arrives as -2147483648 and is
  // stored as 2147483648.
  m.SetAccessType(static_cast<uint32_t>(Internals::StrictI32(in)));
  m.SetAlternateUserId(Internals::StrictText(in));
  m.SetPatientId(Internals::StrictText(in));
  m.SetAccessionNumber(Internals::StrictText(in));
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
