// Test helper shared by the libraries' suites: points the per-user and the
// machine-wide runtime folders (platform/RuntimeFolder.h) at two fresh
// temporary folders of this test process, so that named events, shared
// memory and sockets of parallel test runs never meet. Child processes
// inherit the setting; the folders are removed when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace TestSupport {

class ScopedRuntimeFolders {
 public:
  ScopedRuntimeFolders() {
    char templ[] = "/tmp/calpeno-runtime-XXXXXX";
    if (!mkdtemp(templ)) return;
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
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  ScopedRuntimeFolders(const ScopedRuntimeFolders&) = delete;
  ScopedRuntimeFolders& operator=(const ScopedRuntimeFolders&) = delete;

  const std::string& Root() const { return root_; }
  // $XDG_RUNTIME_DIR: the user's objects go in its "calpeno" subfolder.
  const std::string& UserBase() const { return user_; }
  // $CALPENO_RUNTIME_DIR: created on first use.
  const std::string& Machine() const { return machine_; }

 private:
  std::string root_, user_, machine_;
};

}  // namespace TestSupport
