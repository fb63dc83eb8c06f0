// Test helpers of the DICOM library: the sample files of Debian's
// python3-pydicom, outside programs started in the background, and a free
// port on 127.0.0.1 for outside programs; temporary folders and programs run to their end come
// from the shared test kit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dicomkit/dicomkit.h"
#include "platform/Process.h"
#include "platform/testing/Peer.h"
#include "platform/testing/Samples.h"
#include "platform/testing/TestKit.h"

namespace DicomTest {

inline std::string SampleDir() { return TestSupport::PydicomSamples(); }
inline std::string Sample(const std::string& name) { return SampleDir() + "/" + name; }

inline bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

struct ProgramResult {
  int exitCode = -1;  // -1: did not end by itself within the time limit (killed)
  std::string output;  // standard output and standard error together
};

// Starts a program in the background, its standard output and error captured
// together; Finish(ms) waits for its end and kills it (with its process
// group) at the limit.
inline Platform::Process Start(const std::vector<std::string>& argv,
                               Platform::ProcessSpec::Output output = Platform::ProcessSpec::Output::Capture) {
  Platform::ProcessSpec spec;
  spec.argv = argv;
  spec.output = output;
  return Platform::Process(spec);
}

inline ProgramResult RunProgram(const std::vector<std::string>& argv, double seconds = 30) {
  const Platform::ProcessResult run = TestSupport::Run(argv, static_cast<int>(seconds * 1000));
  ProgramResult result;
  result.output = run.output;
  if (run.exited)
    result.exitCode = run.exitCode;
  else if (run.signal != 0 && !run.timedOut)
    result.exitCode = 128 + run.signal;
  return result;
}

// A port nobody listens on at the moment, for a peer that must be told one
// (the kit's probe).
using TestSupport::FreePort;

// Releases the library's singleton and the toolkit after each test.
struct ToolkitReset {
  ~ToolkitReset() {
    dicomkit::Release();
    MC_Library_Release();
  }
};

}  // namespace DicomTest
