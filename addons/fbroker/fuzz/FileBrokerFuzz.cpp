// Fuzz target over the file broker's reading of a sandboxed viewer's file
// requests. The first input byte picks the method (5 to 12), the rest is the
// request. A request that decodes has its paths confined (only looked at:
// nothing is created) and, for a setting, its key checked against the
// allowed keys. Invariants: no crash, no undefined behaviour, no allocation
// beyond the bytes there, a confined path never names "", "." or "..".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "addons/fbroker/Internals/BrokerFileOperations.h"
#include "addons/fbroker/Internals/BrokerFileRequest.h"
#include "addons/fbroker/Internals/BrokerProtocol.h"
#include "addons/fbroker/Internals/ConfinedPath.h"

namespace {

void CheckConfined(const std::string& path) {
  FileBroker::ConfinedPath target;
  if (!target.Resolve(path)) return;
  const std::string& name = target.Name();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint16_t method = static_cast<uint16_t>(FileBroker::Protocol::kCreateDir + data[0] % 8);
  const std::vector<char> bytes(data + 1, data + size);
  FileBroker::FileRequest request;
  if (!FileBroker::ReadFileRequest(method, bytes, request)) return 0;
  if (method == FileBroker::Protocol::kRegistrySetValue) {
    FileBroker::IsAllowedSettingKey(request.path);
  } else {
    CheckConfined(request.path);
    CheckConfined(request.other);
  }
  return 0;
}
