#include "transport/Common/DataCallbacks.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Common {

IIncomingDataCallback::~IIncomingDataCallback() = default;
IOutgoingDataCallback::~IOutgoingDataCallback() = default;
IRequestDataReader::~IRequestDataReader() = default;
IResponseDataWriter::~IResponseDataWriter() = default;

}  // namespace Common
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
