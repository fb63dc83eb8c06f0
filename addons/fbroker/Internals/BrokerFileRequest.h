// How a file-operation request (BrokerProtocol.h, methods 5 to 12) is read
// on the broker's side: the caller tag, then the operation's values in the
// local calls' payload form, nothing past them.
#pragma once

#include <cstdint>
#include <vector>

#include "addons/fbroker/FBrokerExport.h"
#include "addons/fbroker/Internals/BrokerFileOperations.h"

namespace FileBroker {

// Reads the request of `method` from `payload`; false for another method or
// a malformed request (strings are bounded before anything is allocated).
FBROKER_EXPORT bool ReadFileRequest(uint16_t method, const std::vector<char>& payload, FileRequest& request);

}  // namespace FileBroker
