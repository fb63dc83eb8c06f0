#include "addons/extapi/SelectedExams.h"

#include <strings.h>

#include <cstring>
#include <utility>

#include "addons/extapi/Internals/BoundedJson.h"
#include "addons/extapi/Internals/Trimmed.h"
#include "soloframe/Framework/DataAdaptor.h"

namespace extapi {

namespace {

bool IsNoCase(const std::string& text, const char* word) {
  const size_t length = strlen(word);
  return text.size() == length && strncasecmp(text.data(), word, length) == 0;
}

}  // namespace

SelectedExams ReadSelectedExams(const std::string& text) {
  SelectedExams selection;
  Json::Value root;
  if (!ReadBoundedJson(text, kSelectedExamsMaxBytes, root) || !root.isObject()) return selection;
  const Json::Value& elements = root["exams"];
  if (!elements.isArray()) return selection;
  try {
    for (Json::ArrayIndex i = 0; i < elements.size(); ++i) {
      const Json::Value& element = elements[i];
      if (!element.isObject()) continue;
      std::vector<std::pair<std::string, std::string>> pairs;
      bool primary = false;
      for (const std::string& name : element.getMemberNames()) {
        std::string key = Trimmed(name);
        std::string value = Trimmed(JsonValueText(element[name]));
        if (IsNoCase(key, "PrimaryExam") && IsNoCase(value, "TRUE")) primary = true;
        pairs.emplace_back(std::move(key), std::move(value));
      }
      // The primary index counts exams, not elements: an element that gives
      // no exam does not move it onto the next exam.
      if (!pairs.empty()) {
        ExamQueryRecord record;
        CalpenoParamMapper::MapToExamRecord(pairs, record);
        selection.exams.push_back(std::make_shared<SExam>(std::move(record)));
      }
      if (primary) selection.primary = selection.exams.size() - 1;
    }
  } catch (const std::exception&) {
    // A selection read only in part could run a command on the wrong exams.
    return SelectedExams();
  }
  return selection;
}

}  // namespace extapi
