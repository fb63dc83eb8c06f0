#include "transport/Http/IHttpClientTransportConnection.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

IHttpClientTransportConnection::~IHttpClientTransportConnection() = default;

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
