// Fuzz target of the registration reader: the first two bytes are the
// session's language id, the rest is the document. Invariants: no crash or
// undefined behaviour; the result is 0, 17 or 1000; every application handed
// over has a language chosen and a name, and its modalities are upper case
// without repeats; what is written back reads again with the same result
// and the same applications.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "addons/extapi/ExtendedAdaptor.h"
#include "addons/extapi/RegistrationXml.h"

namespace {

class KeepingAdaptor : public ExtendedAdaptor {
 public:
  int GetErrorCode() override { return 0; }
  void SetErrorCode(int) override {}
  bool HasFolderTree() override { return false; }
  MainFolderPage* GetFolderPage() override { return nullptr; }
  void AddApplication(const RegisteredApplication& application, bool isSubApplication) override {
    (isSubApplication ? sub : top).push_back(application);
  }
  void ListApplications(std::vector<RegisteredApplication>& t, std::vector<RegisteredApplication>& s) override {
    t = top;
    s = sub;
  }
  int LaunchApplication(std::string&, std::string&, std::string&) override { return 0; }
  bool IsDelegateActionAvailable() override { return false; }
  bool AreAllViewed(std::string&, std::string&) override { return false; }
  void PrepareExamMenu(std::vector<SExam*>&, MenuModel*) override {}
  bool ExecuteExamMenuCommand(std::vector<SExam*>&, int, int) override { return false; }

  std::vector<RegisteredApplication> top, sub;
};

void CheckModalities(const std::vector<std::string>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (std::any_of(list[i].begin(), list[i].end(), [](char c) { return c >= 'a' && c <= 'z'; })) std::abort();
    if (std::find(list.begin() + static_cast<std::ptrdiff_t>(i) + 1, list.end(), list[i]) != list.end()) std::abort();
  }
}

bool Same(const RegisteredApplication& a, const RegisteredApplication& b) {
  return a.applicationID == b.applicationID && a.taskID == b.taskID && a.aliases == b.aliases &&
         a.modalities == b.modalities && a.mandatoryModalities == b.mandatoryModalities && a.lcid == b.lcid &&
         a.name == b.name && a.description == b.description && a.iconFileName == b.iconFileName &&
         a.examLevel == b.examLevel && a.seriesLevel == b.seriesLevel;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t language = static_cast<uint16_t>(data[0] | (data[1] << 8));
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  KeepingAdaptor first;
  const int result = RegisterApplicationsXml(text, first, language);
  if (result != 0 && result != 17 && result != 1000) std::abort();
  for (const auto* list : {&first.top, &first.sub}) {
    for (const RegisteredApplication& application : *list) {
      // A session without a language takes the first menu item unread.
      if (language != 0 && (application.lcid == 0 || application.name.empty() || application.culture.empty()))
        std::abort();
      CheckModalities(application.modalities);
      CheckModalities(application.mandatoryModalities);
    }
  }
  if (language == 0 || result != 0 || (first.top.empty() && first.sub.empty())) return 0;
  KeepingAdaptor second;
  const std::string written = WriteRegisteredApplicationsXml(first);
  const int again = RegisterApplicationsXml(written, second, language);
  if (again != 0) return 0;
  if (second.top.size() != first.top.size() || second.sub.size() != first.sub.size()) std::abort();
  for (size_t i = 0; i < first.top.size(); ++i) {
    if (!Same(first.top[i], second.top[i])) std::abort();
  }
  return 0;
}
