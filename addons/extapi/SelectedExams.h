// The exams a browser page has selected, as it sends them:
//   {"exams": [{"ExamKey": "E1", "PatientKey": "P1", "PrimaryExam": "TRUE"},
//              {"ExamKey": "E2", "PatientKey": "P1"}]}
// Each exam object is a flat set of fields of the client's exam query
// record. The exam whose "PrimaryExam" is "TRUE" (any case, or the JSON
// true) is the primary one; without one the first exam is.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "addons/extapi/ExtapiExport.h"
#include "addons/extapi/HostViews.h"

namespace extapi {

// Selections longer than this are not read.
constexpr size_t kSelectedExamsMaxBytes = 16 * 1024 * 1024;

struct SelectedExams {
  std::vector<std::shared_ptr<SExam>> exams;
  // Index into exams of the primary exam.
  size_t primary = 0;

  // Whether there is an exam to build a menu or run a command for.
  bool Usable() const { return primary < exams.size(); }
};

// Text that is not JSON, or has no array "exams", gives no exams. Members
// are read in name order: a value that is no string is taken as its JSON
// text; names and values lose surrounding white space. An element that is
// no object or has no members gives no exam; the primary index names the
// exam the primary element gave.
EXTAPI_EXPORT SelectedExams ReadSelectedExams(const std::string& text);

}  // namespace extapi
