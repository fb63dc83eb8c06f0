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

// A byte sink of MC_Message_To_Stream: appends what it is handed to the
// std::string its user data points at.
inline MC_STATUS AppendStreamed(int, void* user, int size, void* data, int, int) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  return MC_NORMAL_COMPLETION;
}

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

// What pydicom says of the pixels of `path` against those of `expected`:
// "equal" when both decode to the same array (native, RLE; subsampled colour
// the way pydicom reads it), else its words.
inline std::string PydicomPixelComparison(const std::string& expected, const std::string& path) {
  const ProgramResult compared = RunProgram(
      {"/usr/bin/python3", "-c",
       "import sys, warnings, numpy, pydicom\n"
       "warnings.simplefilter('ignore')\n"
       "a, b = (pydicom.dcmread(name).pixel_array for name in sys.argv[1:3])\n"
       "print('equal' if a.shape == b.shape and numpy.array_equal(a, b) else 'shapes %s %s differ' % (a.shape, b.shape)"
       " if a.shape != b.shape else '%d values differ' % int((a != b).sum()))\n",
       expected, path},
      60);
  std::string text = compared.output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);  // its verdict, the last line
  return compared.exitCode == 0 ? text : "pydicom fails: " + compared.output;
}

// A port nobody listens on at the moment, for a peer that must be told one
// (the kit's probe).
using TestSupport::FreePort;

// The toolkit's configuration values, taken when the object is made and put
// back when it goes. They are process state that outlives a library session
// (values set before the first initialization must count, so a release
// keeps them): a test that changes them, such as a server with its large
// data in a temporary folder of its own, leaves them as it found them for
// the tests after it in the same process.
class ToolkitConfiguration {
 public:
  ToolkitConfiguration() {
    MC_Get_String_Config_Value(TEMP_FILE_DIRECTORY, sizeof tempDirectory_, tempDirectory_);
    MC_Get_String_Config_Value(LARGE_DATA_STORE, sizeof largeDataStore_, largeDataStore_);
    MC_Get_Int_Config_Value(LARGE_DATA_SIZE, &largeDataSize_);
    MC_Get_Int_Config_Value(TCPIP_LISTEN_PORT, &listenPort_);
    MC_Get_Int_Config_Value(ASSOC_REPLY_TIMEOUT, &replyTimeout_);
    MC_Get_Long_Config_Value(PDU_MAXIMUM_LENGTH, &maximumPdu_);
    MC_Get_Long_Config_Value(CALLBACK_MIN_DATA_SIZE, &callbackMinimum_);
  }
  ~ToolkitConfiguration() {
    MC_Set_String_Config_Value(TEMP_FILE_DIRECTORY, tempDirectory_);
    MC_Set_String_Config_Value(LARGE_DATA_STORE, largeDataStore_);
    MC_Set_Int_Config_Value(LARGE_DATA_SIZE, largeDataSize_);
    MC_Set_Int_Config_Value(TCPIP_LISTEN_PORT, listenPort_);
    MC_Set_Int_Config_Value(ASSOC_REPLY_TIMEOUT, replyTimeout_);
    MC_Set_Long_Config_Value(PDU_MAXIMUM_LENGTH, maximumPdu_);
    MC_Set_Long_Config_Value(CALLBACK_MIN_DATA_SIZE, callbackMinimum_);
  }
  ToolkitConfiguration(const ToolkitConfiguration&) = delete;
  ToolkitConfiguration& operator=(const ToolkitConfiguration&) = delete;

 private:
  char tempDirectory_[4096] = "";
  char largeDataStore_[16] = "MEM";
  int largeDataSize_ = 0;
  int listenPort_ = 0;
  int replyTimeout_ = 0;
  long maximumPdu_ = 0;
  long callbackMinimum_ = 0;
};

// Whether the pixels pydicom reads from two files are equal; "equal", or
// what differs.
inline std::string PydicomPixelsCompared(const std::string& expected, const std::string& actual) {
  const ProgramResult compared = RunProgram(
      {TestSupport::Python3(), "-c",
       "import sys, pydicom\n"
       "a = pydicom.dcmread(sys.argv[1]).pixel_array\n"
       "b = pydicom.dcmread(sys.argv[2]).pixel_array\n"
       "same = a.shape == b.shape and (a == b).all()\n"
       "print('equal' if same else 'differ: %s %s %s' % (a.shape, a.flatten()[:4], b.flatten()[:4]))\n",
       expected, actual},
      60);
  return compared.output.substr(0, compared.output.find_last_not_of('\n') + 1);
}

// Releases the library's singleton and the toolkit after each test, and puts
// back the configuration the test found.
struct ToolkitReset {
  ~ToolkitReset() {
    dicomkit::Release();
    MC_Library_Release();
  }
  ToolkitConfiguration configuration;
};

}  // namespace DicomTest
