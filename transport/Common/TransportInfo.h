// Facts about this machine that requests carry: its host name and an IPv4
// address of it. Failures give empty texts.
#pragma once

#include <string>

#include "transport/Common/CommonExport.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Common {

class TRANSPORT_COMMON_EXPORT TransportInfo {
 public:
  static std::string GetHostName();
  // The first IPv4 address the host name resolves to. Where that is a
  // loopback address (Debian maps the host name to 127.0.1.1), the first
  // IPv4 address of an interface that is up and not loopback, when there is
  // one. Empty when the name cannot be obtained or resolved.
  static std::string GetLocalIP();
};

}  // namespace Common
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
