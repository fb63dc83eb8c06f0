/*
 * Writes one migration status as a comma-separated line and reads it back, leaving the splitting
 * and number reading to the Internals helpers. A writer asks CanWriteAsText before
 * ToCommaSeperatedString, which does not check the texts itself.
 */
#include "restclients/DevivOroradezuCommon/StudyMigrateStat.h"

#include "restclients/DevivOroradezuCommon/Internals/TextFields.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

namespace {
constexpr size_t StatFieldCount = 6;
}  // namespace

StudyMigrateStat::~StudyMigrateStat() = default;

void StudyMigrateStat::Split(std::vector<std::string>& pieces, std::string text, std::string separator) {
  Internals::SplitFields(pieces, text, separator);
}

// The total comes before the completed count: id "W1", attempt 2, 4 of 10 components, state 1 and
// message "ok" give "W1,2,10,4,1,ok,".
std::string StudyMigrateStat::ToCommaSeperatedString() const {
  return workItemId_ + "," + std::to_string(attemptNumber_) + "," + std::to_string(totalComponentCount_) + "," +
         std::to_string(completedComponentCount_) + "," + std::to_string(itemState_) + "," + itemMessage_ + ",";
}

bool StudyMigrateStat::ParseString(const std::string& text) {
  std::vector<std::string> pieces;
  Split(pieces, text, ",");
  // This test must stay ahead of the assignments, which nothing undoes.
  if (pieces.size() != StatFieldCount) return false;
  workItemId_ = pieces[0];
  attemptNumber_ = Internals::ReadInt32Clamped(pieces[1]);
  totalComponentCount_ = Internals::ReadInt32Clamped(pieces[2]);
  completedComponentCount_ = Internals::ReadInt32Clamped(pieces[3]);
  itemState_ = Internals::ReadInt32Clamped(pieces[4]);
  itemMessage_ = pieces[5];
  return true;
}

// The numbers need no test: their decimal text holds only digits and perhaps a minus sign.
bool StudyMigrateStat::CanWriteAsText() const {
  return workItemId_.find(',') == std::string::npos && itemMessage_.find(',') == std::string::npos;
}

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
