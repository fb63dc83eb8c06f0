// The broker's side of the disc export (BrokerProtocol.h, methods 20 to 33):
// each request ends in the disc host; a registration makes the requesting
// connection the channel the host's events go to.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "addons/fbroker/DiscHost.h"

namespace Platform {
class LocalCallConnection;
}

namespace FileBroker {

// Reads the request of `method` from `payload` and sets `answer` to the
// whole response; false (answer untouched) for another method, a malformed
// request or no host.
bool ServeDiscRequest(IDiscHost* host, uint16_t method, const std::vector<char>& payload, std::vector<char>& answer,
                      const std::weak_ptr<Platform::LocalCallConnection>& caller);

}  // namespace FileBroker
