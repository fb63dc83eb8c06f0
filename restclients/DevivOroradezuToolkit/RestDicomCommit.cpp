/*
 * Asks about the instances of one study and keeps the two UID lists that come back. The caller
 * sets the study UID and adds SOP UIDs, the write sends them as one text, the read splits each
 * answer text into its list, and GetCommitResult hands out copies. The study UID must stay the
 * same between write and read, because the answers are checked against it.
 */
#include "restclients/DevivOroradezuToolkit/RestDicomCommit.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyWrites.h"
#include "restclients/DevivOroradezuToolkit/Internals/CommaLists.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::DicomCommitV1; }
}  // namespace

RestDicomCommit::RestDicomCommit() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

// Fields are named one by one here, so a new field must be added to this list or the copy silently
// starts with its default.
RestDicomCommit::RestDicomCommit(const RestDicomCommit& other)
    : RestResource(other),
      ResourceMetadata(other),
      IResourceStreamer(other),
      studyUid_(other.studyUid_),
      sopUids_(other.sopUids_),
      first_(other.first_),
      second_(other.second_),
      secondFlag_(other.secondFlag_) {}

RestDicomCommit::~RestDicomCommit() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestDicomCommit::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestDicomCommit::GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestDicomCommit::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestDicomCommit::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestDicomCommit::AddStudyUid(const std::string& studyUid) { studyUid_ = studyUid; }
// UIDs gather in call order, repeated ones included. Nothing in this class empties the list, so a
// second request from the same object also names the earlier ones.
void RestDicomCommit::AddSopUid(const std::string& sopUid) { sopUids_.push_back(sopUid); }
void RestDicomCommit::AddSopUids(const std::vector<std::string>& sopUids) {
  sopUids_.insert(sopUids_.end(), sopUids.begin(), sopUids.end());
}

void RestDicomCommit::GetCommitResult(std::string& studyUid, std::vector<std::string>& first,
                                      std::vector<std::string>& second, bool& flag) const {
  studyUid = studyUid_;
  first = first_;
  second = second_;
  flag = secondFlag_;
}

std::string RestDicomCommit::GetFormattedString() { return Internals::FormatCommaList(studyUid_, sopUids_); }

std::vector<std::string> RestDicomCommit::ParseFormattedString(const std::string& text) {
  return Internals::ParseCommaList(text);
}

int64_t RestDicomCommit::GetStreamSize(const std::string&) const { return -1; }

bool RestDicomCommit::WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  const std::string text = GetFormattedString();
  // Leaves before the length is written, so a refused request puts no bytes on the stream.
  if (text.empty()) return false;
  return Internals::WriteText(*stream, text);
}

// An empty text is a success that leaves the list alone, reported through `read`. For study 1.2,
// the 11 bytes "1.2,5.6,7.8" give three entries; the first matches and is dropped, leaving 5.6 and
// 7.8.
bool RestDicomCommit::ReadResultList(IStream& in, std::vector<std::string>& list, bool& read) {
  uint32_t length = 0;
  Internals::ReadU32(in, length);  // a short read leaves 0
  read = length > 0;
  if (!read) return true;
  std::string text;
  if (!Internals::ReadText(in, length, text)) return false;
  list = ParseFormattedString(text);
  // Calling front() on an empty vector is undefined, so a text without entries has to leave here.
  if (list.empty()) return true;
  if (list.front() != studyUid_) return false;
  list.erase(list.begin());
  return true;
}

bool RestDicomCommit::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream || !stream->GetCanRead() || stream->GetLength() == 0) return false;
  bool read = false;
  if (!ReadResultList(*stream, first_, read)) return false;
  // This call overwrites `read`, so the test below speaks of the second text only. A reply that
  // ends after the first text leaves the second list and the flag as they were, while a second
  // text holding just the study UID empties the list and makes the flag false.
  if (!ReadResultList(*stream, second_, read)) return false;
  if (read) secondFlag_ = !second_.empty();
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
