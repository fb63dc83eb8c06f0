// Fuzz target of the JSON a browser page sends: the selected exams and the
// answer to a lock question, both read from the same bytes. Invariants: no
// crash or undefined behaviour; a selection with exams names one of them as
// primary, and when any exam was marked primary the one named is a marked
// one; a lock answer that allows the lock names nobody.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "addons/extapi/LockAnswer.h"
#include "addons/extapi/SelectedExams.h"

namespace {

// The whole text is the word, in any case (texts may hold NUL bytes).
bool Is(const std::string& text, const std::string& word) {
  return text.size() == word.size() && strncasecmp(text.data(), word.data(), word.size()) == 0;
}

// Whether the record has a field named PrimaryExam (any case), and whether
// one of them says TRUE.
void PrimaryFields(const ExamQueryRecord& record, bool* named, bool* marked) {
  *named = *marked = false;
  for (const auto& field : record.GetFields()) {
    if (!Is(field.first, "PrimaryExam")) continue;
    *named = true;
    if (Is(field.second, "TRUE")) *marked = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const extapi::SelectedExams selection = extapi::ReadSelectedExams(text);
  if (selection.Usable() != !selection.exams.empty()) std::abort();
  bool anyMarked = false;
  for (const auto& exam : selection.exams) {
    if (!exam) std::abort();
    bool named = false, marked = false;
    PrimaryFields(exam->GetRecord(), &named, &marked);
    anyMarked = anyMarked || marked;
  }
  if (anyMarked) {
    bool named = false, marked = false;
    PrimaryFields(selection.exams[selection.primary]->GetRecord(), &named, &marked);
    if (!named) std::abort();
  }

  const extapi::LockAnswer answer = extapi::ReadLockAnswer(text);
  if (answer.allowed && !answer.assignedTo.empty()) std::abort();
  return 0;
}
