/*
 * Reads a status reply in stages: representation, stream, length, text, parse. A stage that fails
 * returns false, and the held pointer is replaced only after the last one, so a caller that polls
 * through one object keeps the last good status. Sending involves no data, as the write succeeds
 * without touching the stream. The object wires itself as its own metadata and streamer on
 * construction and undoes that on destruction.
 */
#include "restclients/DevivOroradezuToolkit/RestStudyMigrateStat.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::StudyMigrateStatV1; }
}  // namespace

RestStudyMigrateStat::RestStudyMigrateStat() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

// Both objects point to one status until either reads again; a successful read then moves only
// that one to a new status.
RestStudyMigrateStat::RestStudyMigrateStat(const RestStudyMigrateStat& other)
    : RestResource(other), ResourceMetadata(other), IResourceStreamer(other), stat_(other.stat_) {}

RestStudyMigrateStat::~RestStudyMigrateStat() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestStudyMigrateStat::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestStudyMigrateStat::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestStudyMigrateStat::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestStudyMigrateStat::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

// The constructor sets no status, so test the pointer before use until a read has succeeded.
RozadUvazirAderuvedu::TSharedPtr<Common::StudyMigrateStat> RestStudyMigrateStat::GetStudyMigrateStat() { return stat_; }

int64_t RestStudyMigrateStat::GetStreamSize(const std::string&) const { return -1; }

// Neither argument is looked at, so a null stream or a foreign representation also gives true.
bool RestStudyMigrateStat::WriteDataToStream(TSharedPtr<IStream>, const std::string&) { return true; }

bool RestStudyMigrateStat::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream || !stream->GetCanRead() || stream->GetLength() == 0) return false;
  uint32_t length = 0;
  // A body of four zero bytes is refused here, while a length of 5 asks for exactly 5 more bytes.
  if (!Internals::ReadU32(*stream, length) || length == 0) return false;
  std::string text;
  if (!Internals::ReadText(*stream, length, text)) return false;
  // A status that does not parse is no status: the caller must not take an
  // empty one for the service's answer.
  TSharedPtr<Common::StudyMigrateStat> stat(new Common::StudyMigrateStat());
  if (!stat->ParseString(text)) return false;
  stat_ = stat;
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
