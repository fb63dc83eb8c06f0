/*
 * Turns a migration order into one line of text and back with two separators: "," between the
 * outer fields, "#" inside the SOP UID list and the CDR updates. Parsing therefore splits twice,
 * first the line and then its second and fourth fields. CanWriteAsText has to be asked before
 * ToString, which does no checking of its own.
 */
#include "restclients/DevivOroradezuCommon/StudyMigrateWorkItem.h"

#include "restclients/DevivOroradezuCommon/Internals/TextFields.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

StudyMigrateWorkItem::~StudyMigrateWorkItem() = default;

void StudyMigrateWorkItem::Split(std::vector<std::string>& pieces, std::string text, std::string separator) {
  Internals::SplitFields(pieces, text, separator);
}

std::string StudyMigrateWorkItem::ToString() const {
  const CdrUpdatesPtr& cdr = cdrUpdates_;
  std::string text = studyUid_ + ",";
  for (const std::string& sopUid : sopUids_) text += sopUid + "#";
  text += ",";
  text += federatedLayerEndpoint_ + ",";
  text += cdr->ToString("#") + ",";
  return text;
}

bool StudyMigrateWorkItem::ParseString(const std::string& text) {
  std::vector<std::string> fields;
  Split(fields, text, ",");
  if (fields.size() != static_cast<size_t>(expectedFieldCount_)) return false;
  studyUid_ = fields[0];
  std::vector<std::string> sopUids;
  Split(sopUids, fields[1], "#");
  sopUids_ = sopUids;
  federatedLayerEndpoint_ = fields[2];
  std::vector<std::string> cdrFields;
  Split(cdrFields, fields[3], "#");
  if (cdrFields.size() != static_cast<size_t>(expectedCdrFieldCount_)) return false;
  // Copies of a work item share the CDR updates, so the values go into a new object; filling the
  // present one would change those copies too.
  CdrUpdatesPtr cdr(new CdrUpdates());
  cdr->SetFields(cdrFields);
  cdrUpdates_ = cdr;
  return true;
}

bool StudyMigrateWorkItem::CanWriteAsText() const {
  // The null test comes first because the call after it, like ToString, goes through the pointer.
  if (!cdrUpdates_ || cdrUpdates_->HoldsSeparator(",#")) return false;
  // A "#" does no harm in these two, which are split at "," only.
  if (studyUid_.find(',') != std::string::npos || federatedLayerEndpoint_.find(',') != std::string::npos)
    return false;
  for (const std::string& sopUid : sopUids_)
    if (sopUid.find_first_of(",#") != std::string::npos) return false;
  return true;
}

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
