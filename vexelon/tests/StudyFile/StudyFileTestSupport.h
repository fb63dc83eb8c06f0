// Helpers of the study file tests: running a piece of a test in a forked
// child, whole-file reads and writes, and Python as an outside reader of the
// bytes we write. Temporary folders come from the shared test kit.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/FileAccess.h"
#include "platform/testing/FileBytes.h"
#include "platform/testing/TestKit.h"

namespace StudyFileTest {

using TestSupport::InChild;
using TestSupport::ReadFileBytes;
using TestSupport::TempFolder;


inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Whether another open of the file could take its lock (byte 0) now.
inline bool OtherOpenCanLock(const std::string& path) {
  const int fd = Platform::OpenFile(path.c_str(), Platform::OpenMode::ReadWrite);
  const bool free = Platform::LockFirstByte(fd, false) == 0;
  Platform::CloseFile(fd);
  return free;
}

inline std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : ""; }

// Runs a Python script with arguments; its standard output.
inline std::string RunPython(const TempFolder& folder, const std::string& script,
                             const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {Python(), folder.Write("check.py", script)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return TestSupport::OutputOf(argv);
}

}  // namespace StudyFileTest
