// The broker's side of the disc export (BrokerProtocol.h, methods 20 to 33):
// each request ends in the disc host; a registration makes the requesting
// connection the channel the host's events go to.
#pragma once

#include <ace/CDR_Stream.h>

#include <cstdint>
#include <memory>

#include "addons/fbroker/DiscHost.h"

namespace Platform {
class LocalCallConnection;
}

namespace FileBroker {

// Reads the request of `method` and writes the whole response to `out`;
// false (nothing written) for another method, a malformed request or no
// host.
bool ServeDiscRequest(IDiscHost* host, uint16_t method, ACE_InputCDR& in, ACE_OutputCDR& out,
                      const std::weak_ptr<Platform::LocalCallConnection>& caller);

}  // namespace FileBroker
