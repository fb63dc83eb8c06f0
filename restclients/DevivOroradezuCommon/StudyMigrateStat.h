// How far the migration of one work item has come: its id, the attempt, the
// component counts, its state and a message.
//
// Text form: WorkItemId, AttemptNumber, TotalComponentCount,
// CompletedComponentCount, ItemState (signed decimals) and ItemMessage, each
// followed by ",". ParseString reads it back; a number is read as its leading
// decimal digits (0 when there are none), held to the 32-bit range. An id or
// message holding "," cannot be read back: writers ask CanWriteAsText first
// and refuse such a record. Copies copy every member.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/CommonExport.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

class DEVIV_COMMON_EXPORT StudyMigrateStat {
 public:
  StudyMigrateStat() = default;
  StudyMigrateStat(const StudyMigrateStat&) = default;
  StudyMigrateStat& operator=(const StudyMigrateStat&) = default;
  virtual ~StudyMigrateStat();

  void SetWorkItemId(const std::string& value) { workItemId_ = value; }
  const std::string& GetWorkItemId() const { return workItemId_; }
  void SetAttemptNumber(int32_t value) { attemptNumber_ = value; }
  int32_t GetAttemptNumber() const { return attemptNumber_; }
  void SetTotalComponentCount(int32_t value) { totalComponentCount_ = value; }
  int32_t GetTotalComponentCount() const { return totalComponentCount_; }
  void SetCompletedComponentCount(int32_t value) { completedComponentCount_ = value; }
  int32_t GetCompletedComponentCount() const { return completedComponentCount_; }
  void SetItemState(int32_t value) { itemState_ = value; }
  int32_t GetItemState() const { return itemState_; }
  void SetItemMessage(const std::string& value) { itemMessage_ = value; }
  const std::string& GetItemMessage() const { return itemMessage_; }

  std::string ToCommaSeperatedString() const;
  // Reads the text form: with exactly six fields sets every member and
  // returns true; otherwise returns false and changes nothing.
  bool ParseString(const std::string& text);
  // True when the text form of this record reads back to it: neither the id
  // nor the message holds ",".
  bool CanWriteAsText() const;

 private:
  static void Split(std::vector<std::string>& pieces, std::string text, std::string separator);

  std::string workItemId_;
  int32_t attemptNumber_ = 0;
  int32_t totalComponentCount_ = 0;
  int32_t completedComponentCount_ = 0;
  int32_t itemState_ = 0;
  std::string itemMessage_;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
