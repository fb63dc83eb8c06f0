/*
 * Decodes one file-operation request: the method number picks which values are read from the
 * payload, and in which order.
 */
#include "addons/fbroker/Internals/BrokerFileRequest.h"

#include "addons/fbroker/Internals/BrokerProtocol.h"

namespace FileBroker {

using namespace Protocol;

bool ReadFileRequest(uint16_t method, const std::vector<char>& payload, FileRequest& request) {
  if (method < kCreateDir || method > kDisplayHelpFile) return false;
  Calpeno::Payload::PayloadReader in(payload, Limits());
  request.method = method;
  switch (method) {
    case kMoveFile:
      in.Get(request.tag, request.path, request.other);
      break;
    case kRegistrySetValue:
      in.Get(request.tag, request.root, request.path, request.other, request.type, request.size, request.data);
      break;
    case kGetIEVersion:
      in.Get(request.tag);
      break;
    case kDisplayHelpFile:
      in.Get(request.tag, request.path, request.owner);
      break;
    // The range check leaves methods 5, 7, 8 and 9 to come here.
    default:
      in.Get(request.tag, request.path);
      break;
  }
  // The single reads' results are dropped and this check decides; on false the request may be
  // partly filled.
  return in.Whole();
}

}  // namespace FileBroker
