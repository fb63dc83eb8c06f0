// Where an UndefinedBehaviorSanitizer report of a sanitizer build goes.
//
// GCC links that sanitizer's runtime (libubsan) beside AddressSanitizer's
// (libasan) as a library of its own, with its own copy of the sanitizers'
// common code and its own report file. It sets that file from log_path of
// UBSAN_OPTIONS through __sanitizer_set_report_path, which libasan, loaded
// before it, defines too: the call sets libasan's file, and libubsan writes
// its "runtime error" reports to standard error whatever log_path says,
// then ends the process with status 1. The test kit collects every
// process's reports from the files log_path names, so a host's, a peer's or
// a child role's runtime error went unseen unless a test read its status.
// Each process that loads this library hands libubsan's own copy of the call
// the path its options name. A clang build's runtime is one library, whose
// options are read as they should be: there is no libubsan to find.
#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// The value of the last log_path= of UBSAN_OPTIONS, or "".
std::string UndefinedBehaviorLogPath() {
  const char* options = std::getenv("UBSAN_OPTIONS");
  const std::string text = options ? options : "";
  const std::string key = "log_path=";
  std::string path;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find_first_of(": ,", start), text.size());
    if (text.compare(start, key.size(), key) == 0) path = text.substr(start + key.size(), end - start - key.size());
    start = end + 1;
  }
  return path;
}

struct UndefinedBehaviorReportFile {
  UndefinedBehaviorReportFile() {
    const std::string path = UndefinedBehaviorLogPath();
    if (path.empty()) return;
    void* runtime = ::dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!runtime) return;
    // Looked up in libubsan first: its own definition, not libasan's.
    using SetReportPath = void (*)(const char*);
    if (auto set = reinterpret_cast<SetReportPath>(::dlsym(runtime, "__sanitizer_set_report_path"))) set(path.c_str());
    ::dlclose(runtime);
  }
} undefinedBehaviorReportFile;

}  // namespace
#endif
