// libFuzzer entry of the coded image component service (see
// ComponentFuzzHarness.h). The study file lives in a temporary folder that
// is removed at exit.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/testing/LogCapture.h"
#include "vexelon/fuzz/ComponentFuzzHarness.h"

namespace {
struct StudyFile {
  std::string folder, path;
  ComponentDirectory dir;
  int inputs = 0;
  StudyFile() {
    char name[] = "/tmp/component-fuzz-XXXXXX";
    folder = mkdtemp(name);
    path = folder + "/f.vqk";
    dir.Open(path.c_str(), 0x102);
  }
  ~StudyFile() {
    dir.Close();
    unlink(path.c_str());
    rmdir(folder.c_str());
  }
  // A fresh file now and then, so that it does not grow without bound.
  void Renew() {
    if (++inputs % 500 != 0) return;
    dir.Close();
    unlink(path.c_str());
    dir.Open(path.c_str(), 0x102);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestSupport::LogCapture quiet;
  static StudyFile file;
  file.Renew();
  ComponentFuzz::Run(file.dir, data, size);
  return 0;
}
