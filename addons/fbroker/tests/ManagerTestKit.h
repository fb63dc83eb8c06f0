// What the manager's and the broker's tests share: a temporary data, config
// and machine folder with the registry pointing at it, and a host's dialogs
// that write down what they were asked.
#pragma once

#include <sys/stat.h>

#include <sstream>
#include <string>

#include "addons/fbroker/CDExpService.h"
#include "addons/fbroker/DialogHost.h"
#include "addons/fbroker/IOManager.h"
#include "platform/Registry.h"
#include "platform/testing/TestKit.h"

namespace FileBrokerTesting {

class ScopedUserFolders {
 public:
  // The variables are built from folders that Mkdir has just made, which works because folder_ is
  // declared ahead of them. The machine folder has no variable of its own; it is written to the
  // registry once registry_ is in place.
  ScopedUserFolders()
      : home_("HOME", folder_.Mkdir("home")),
        data_("XDG_DATA_HOME", folder_.Mkdir("data")),
        config_("XDG_CONFIG_HOME", folder_.Mkdir("config")) {
    Platform::Registry::SetString("HKLM\\SOFTWARE\\Calpeno\\FileBroker", "MachineFolder", folder_.Mkdir("machine"));
  }
  // Lets a test build the paths it expects, such as folder() / "data/Tavio/4.4/Temp".
  const TestSupport::TempFolder& folder() const { return folder_; }

 private:
  TestSupport::TempFolder folder_;
  TestSupport::ScopedRegistryRoot registry_;
  TestSupport::ScopedVariable home_, data_, config_;
};

// Each call overwrites asked, so a test sees the latest request only and has to compare it before
// the next one.
struct RecordingDialogs : FileBroker::IDialogHost {
  std::string asked;
  // What the save and file dialogs return; the print selection has its fixed 7 instead.
  int32_t answer = 1;
  int32_t DoModalSaveImgDlg(const std::string& p1, const std::string& p2, int32_t p3, const std::string& p4,
                            const std::string& p5, FileBroker::WindowHandle owner, FileBroker::ModuleHandle module,
                            int32_t p8, std::string& result, uint32_t* p10, uint32_t* p11) override {
    // The incoming result is written down before it is replaced; the other way round, asked would
    // show the host's own path.
    asked = "save " + p1 + "|" + p2 + "|" + std::to_string(p3) + "|" + p4 + "|" + p5 + "|" + std::to_string(owner) +
            "|" + std::to_string(module) + "|" + std::to_string(p8) + "|" + result;
    result = "/saved/image.png";
    // Either output may be null, and is then skipped.
    if (p10) *p10 = 10;
    if (p11) *p11 = 11;
    return answer;
  }
  int32_t DoModalCalpenoFileDlg(int32_t p1, const std::string& p2, const std::string& p3, uint32_t p4,
                                const std::string& p5, FileBroker::WindowHandle owner, std::string& result) override {
    asked = "file " + std::to_string(p1) + "|" + p2 + "|" + p3 + "|" + std::to_string(p4) + "|" + p5 + "|" +
            std::to_string(owner);
    result = "/chosen/file.dcm";
    return answer;
  }
  uint32_t DoModalPrintSelDialog(FileBroker::WindowHandle owner, int32_t p2, const std::string& p3,
                                 std::string& result) override {
    asked = "print " + std::to_string(owner) + "|" + std::to_string(p2) + "|" + p3;
    result = "printer 2";
    return 7;
  }
};

// A link counts as existing even when its target is gone, because lstat looks at the link itself.
inline bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// A missing path gives 0, so a test that expects a mode fails on it without a separate check.
inline mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// At the end of a test: the process's manager released and the host's
// dialogs and disc writer cleared.
struct Released {
  // The manager goes first, while the host and the factory are still set; after that nothing of
  // this test is left for the next one to pick up.
  ~Released() {
    IOManager::ReleaseIOManager();
    FileBroker::SetDialogHost(nullptr);
    FileBroker::SetDiscWriterFactory(nullptr);
  }
};

}  // namespace FileBrokerTesting
