#include "transport/Common/ITransportConnection.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Common {

ITransportConnection::~ITransportConnection() = default;

}  // namespace Common
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
