/*
 * Supplies the base-class defaults for connections that have no Open step or descriptor, and one
 * logging switch shared by the whole process.
 */
#include "vrx/webclnt/Connection.h"

#include <atomic>

namespace HTTPClient {

namespace {
std::atomic<bool> loggingEnabled{false};
}

Connection::~Connection() = default;
int Connection::Open(const char*, uint16_t) { return 0; }
intptr_t Connection::get_handle() const { return 0; }
void Connection::SetLoggingEnabled(bool enabled) { loggingEnabled = enabled; }
bool Connection::GetLoggingEnabled() { return loggingEnabled; }

}  // namespace HTTPClient
