// The fuzz harness of message construction on the sending side, shared by
// the libFuzzer target and the corpus replay of the suite: the input is built
// into a sendable message, from a file or from memory, as DICOMSCU builds
// it, and a built message is then encoded as it would go out (its large
// values read back from the file they stayed in). Whatever the input, neither
// may crash, and a construction that reports success hands out a live message.
#pragma once

#include <cstdint>
#include <string>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/dicomkit.h"
#include "dicomkit/fuzz/StudyConversionFuzzHarness.h"

namespace SendFuzz {

struct Outcome {
  int result = 0;
  bool message = false;  // a message id was handed out and is alive
  int encoded = 0;       // status of encoding the built message
  bool Consistent() const { return result != MC_NORMAL_COMPLETION || message; }
};

inline MC_STATUS CountBytes(int, void* userInfo, int dataSize, void*, int, int) {
  *static_cast<uint64_t*>(userInfo) += static_cast<uint64_t>(dataSize > 0 ? dataSize : 0);
  return MC_NORMAL_COMPLETION;
}

inline Outcome Run(const StudyConversionFuzz::InputFile& file, const uint8_t* data, size_t size, bool fromMemory) {
  Outcome outcome;
  const int application = StudyConversionFuzz::Application();
  if (!fromMemory && !file.Write(data, size)) return outcome;
  DICOM::MessageClose message;
  int syntax = 0;
  outcome.result = fromMemory ? DICOMSCU::ConstructDicomMessage(DICOMSCU::kMemoryStreamName, application, -1, data,
                                                                size, nullptr, message, syntax)
                              : DICOMSCU::ConstructDicomMessage(file.Path().c_str(), application, -1, nullptr, 0,
                                                                nullptr, message, syntax);
  TRANSFER_SYNTAX held;
  outcome.message =
      message.HasMessage() && MC_Get_Message_Transfer_Syntax(message.Id(), &held) == MC_NORMAL_COMPLETION;
  if (outcome.result == MC_NORMAL_COMPLETION && outcome.message) {
    uint64_t bytes = 0;
    outcome.encoded = MC_Message_To_Stream(message.Id(), 0x00080000UL, 0xFFFFFFFFUL,
                                           static_cast<TRANSFER_SYNTAX>(syntax), &bytes, CountBytes);
  }
  return outcome;
}

}  // namespace SendFuzz
