/*
 * Sends a request to move images and takes the reply into the same held object. The writer sends
 * the counter, the user and reason, two counted lists and seven texts; the reader takes back just
 * those seven texts, so the other request fields stay as they were. Neither body carries field
 * names or tags, so the order of the statements is the wire format and must change together with
 * the peer. Since a reply overwrites the seven texts, a second write of the same object sends the
 * replied values.
 */
#include "restclients/DevivOroradezuToolkit/RestMoveImagesInfo.h"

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
const std::string& ClassType() { return RepresentationConstants::MoveImagesV1; }
}  // namespace

RestMoveImagesInfo::RestMoveImagesInfo() {
  // RestResource is handed two parts of this very object, not separate helpers, which is why the
  // destructor clears them again.
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

// A reply read through the copy also shows in the source, but SetMoveImagesInfo on one of them
// does not change which object the other holds.
RestMoveImagesInfo::RestMoveImagesInfo(const RestMoveImagesInfo& other)
    : RestResource(other), ResourceMetadata(other), IResourceStreamer(other), info_(other.info_) {}

RestMoveImagesInfo::~RestMoveImagesInfo() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestMoveImagesInfo::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestMoveImagesInfo::GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestMoveImagesInfo::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestMoveImagesInfo::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestMoveImagesInfo::SetMoveImagesInfo(TSharedPtr<Common::MoveImagesInfo> info) { info_ = info; }
RozadUvazirAderuvedu::TSharedPtr<Common::MoveImagesInfo>& RestMoveImagesInfo::GetMoveImagesInfo() { return info_; }

int64_t RestMoveImagesInfo::GetStreamSize(const std::string&) const { return -1; }

bool RestMoveImagesInfo::WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) {
  // Both refusals come before the held object is touched and before the first byte is written.
  if (!stream->GetCanWrite()) return false;
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  const Common::MoveImagesInfo& info = Internals::Held(info_);
  IStream& out = *stream;
  bool whole = true;
  Internals::WriteU32(out, info.GetAncillaryComponentCounter());
  // The call stands to the left of && so that it runs even after an earlier text has failed; the
  // other way round, later fields would be skipped.
  whole = Internals::WriteText(out, info.GetUser()) && whole;
  whole = Internals::WriteText(out, info.GetReason()) && whole;
  // Each list is its u32 count followed by its items, study URLs first. Two URLs and no images
  // give 2, the two texts, then 0.
  for (const auto* list : {&info.GetStudyUrl(), &info.GetImageList()}) {
    Internals::WriteU32(out, static_cast<uint32_t>(list->size()));
    for (const std::string& item : *list) whole = Internals::WriteText(out, item) && whole;
  }
  for (const std::string* text :
       {&info.GetNewStudyUid(), &info.GetNewPatientId(), &info.GetNewPatientName(), &info.GetNewPatientBirthDate(),
        &info.GetNewPatientSex(), &info.GetNewAccession(), &info.GetNewStudyDate()})
    whole = Internals::WriteText(out, *text) && whole;
  // False here comes after the whole body was attempted, so the target may already hold bytes.
  return whole;
}

bool RestMoveImagesInfo::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream || !stream->GetCanSeek()) return false;
  Common::MoveImagesInfo& info = Internals::Held(info_);
  IStream& in = *stream;
  // Each text is stored as soon as it is read. If the body ends inside the fourth, the exception
  // leaves the first three replaced and the last four as they were.
  info.SetNewStudyUid(Internals::StrictText(in));
  info.SetNewPatientId(Internals::StrictText(in));
  info.SetNewPatientName(Internals::StrictText(in));
  info.SetNewPatientBirthDate(Internals::StrictText(in));
  info.SetNewPatientSex(Internals::StrictText(in));
  info.SetNewAccession(Internals::StrictText(in));
  info.SetNewStudyDate(Internals::StrictText(in));
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
