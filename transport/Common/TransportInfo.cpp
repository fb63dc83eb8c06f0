#include "transport/Common/TransportInfo.h"

#include "platform/NetworkAdapters.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Common {

std::string TransportInfo::GetHostName() { return Platform::HostName(); }

std::string TransportInfo::GetLocalIP() { return Platform::HostIPv4Address(); }

}  // namespace Common
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
