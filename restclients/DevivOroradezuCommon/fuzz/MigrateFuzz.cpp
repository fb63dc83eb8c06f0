// Fuzz target of the migration records' text readers: the input (after its
// first byte) is a status line (first byte even) or a work-item line (odd).
// Invariants: no crash or undefined behaviour; a refused status line changes
// nothing; and a record read from any text that the writer check accepts is
// written as a text that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "restclients/DevivOroradezuCommon/StudyMigrateStat.h"
#include "restclients/DevivOroradezuCommon/StudyMigrateWorkItem.h"

using namespace Tolvane::Qen::DevivOroradezu::Common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    StudyMigrateStat stat;
    stat.SetWorkItemId("untouched");
    if (!stat.ParseString(text)) {
      if (stat.GetWorkItemId() != "untouched") std::abort();
      return 0;
    }
    if (!stat.CanWriteAsText()) return 0;
    StudyMigrateStat back;
    if (!back.ParseString(stat.ToCommaSeperatedString())) std::abort();
    if (back.ToCommaSeperatedString() != stat.ToCommaSeperatedString()) std::abort();
  } else {
    StudyMigrateWorkItem item;
    if (!item.ParseString(text) || !item.CanWriteAsText()) return 0;
    StudyMigrateWorkItem back;
    if (!back.ParseString(item.ToString())) std::abort();
    if (back.ToString() != item.ToString() || back.GetSopUids() != item.GetSopUids()) std::abort();
  }
  return 0;
}
