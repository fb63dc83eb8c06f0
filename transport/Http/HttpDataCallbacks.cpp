/*
 * Defines the type names of the two data hooks and the IsOfType tests by which a hook held through
 * its base interface can be identified.
 */
#include "transport/Http/HttpDataCallbacks.h"

#include <cstring>

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Http {

const char* const HttpIncomingDataCallback::ClassTypeName = "Tolvane.Qen.Transport.Http.HttpIncomingDataCallback";
const char* const HttpOutgoingDataCallback::ClassTypeName = "Tolvane.Qen.Transport.Http.HttpOutgoingDataCallback";

HttpIncomingDataCallback::~HttpIncomingDataCallback() = default;
HttpOutgoingDataCallback::~HttpOutgoingDataCallback() = default;

// Equal pointers settle it at once; otherwise the text decides, and null gives false.
bool HttpIncomingDataCallback::IsOfType(const char* typeName) {
  return typeName == ClassTypeName || (typeName && std::strcmp(typeName, ClassTypeName) == 0);
}

bool HttpOutgoingDataCallback::IsOfType(const char* typeName) {
  return typeName == ClassTypeName || (typeName && std::strcmp(typeName, ClassTypeName) == 0);
}

}  // namespace Http
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
