// Test helper shared by the libraries' suites: points the per-user and the
// machine-wide runtime folders (platform/RuntimeFolder.h) at two fresh
// temporary folders of this test process, so that named events, shared
// memory and sockets of parallel test runs never meet. Child processes
// inherit the setting; the folders are removed when the object goes and
// the variables get back what they held before, so a later test never
// finds them naming a folder that is gone. The processes that still use the
// folders then (hosts started on demand, which end a while after their last
// client) are asked to end and waited for first, so that none goes on in a
// folder that is gone (making it anew, or reporting into nothing).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/testing/ProcessFacts.h"

namespace TestSupport {

class ScopedRuntimeFolders {
 public:
  // In a new folder under `base` (a bench may want tmpfs, as /run is).
  explicit ScopedRuntimeFolders(const std::string& base = "/tmp") {
    Remember("XDG_RUNTIME_DIR", hadUser_, oldUser_);
    Remember("CALPENO_RUNTIME_DIR", hadMachine_, oldMachine_);
    std::string templ = base + "/calpeno-runtime-XXXXXX";
    if (!mkdtemp(templ.data())) return;
    root_ = templ;
    user_ = root_ + "/user";
    machine_ = root_ + "/machine";
    std::filesystem::create_directory(user_);
    std::filesystem::permissions(user_, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", user_.c_str(), 1);
    setenv("CALPENO_RUNTIME_DIR", machine_.c_str(), 1);
  }
  ~ScopedRuntimeFolders() {
    std::error_code ignored;
    if (!root_.empty()) {
      EndProcessesWith("XDG_RUNTIME_DIR=" + user_, "using the runtime folder " + user_);
      EndProcessesWith("CALPENO_RUNTIME_DIR=" + machine_, "using the runtime folder " + machine_);
      std::filesystem::remove_all(root_, ignored);
    }
    Restore("XDG_RUNTIME_DIR", hadUser_, oldUser_);
    Restore("CALPENO_RUNTIME_DIR", hadMachine_, oldMachine_);
  }
  ScopedRuntimeFolders(const ScopedRuntimeFolders&) = delete;
  ScopedRuntimeFolders& operator=(const ScopedRuntimeFolders&) = delete;

  const std::string& Root() const { return root_; }
  // $XDG_RUNTIME_DIR: the user's objects go in its "calpeno" subfolder.
  const std::string& UserBase() const { return user_; }
  // $CALPENO_RUNTIME_DIR: created on first use.
  const std::string& Machine() const { return machine_; }

 private:
  static void Remember(const char* name, bool& had, std::string& old) {
    const char* value = getenv(name);
    had = value != nullptr;
    if (value) old = value;
  }
  static void Restore(const char* name, bool had, const std::string& old) {
    if (had)
      setenv(name, old.c_str(), 1);
    else
      unsetenv(name);
  }

  std::string root_, user_, machine_;
  bool hadUser_ = false, hadMachine_ = false;
  std::string oldUser_, oldMachine_;
};

}  // namespace TestSupport
