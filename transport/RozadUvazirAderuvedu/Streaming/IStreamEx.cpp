/*
 * Gives both buffer calls a refusing default, so a class that overrides just one of them still
 * links and throws on the other.
 */
#include "transport/RozadUvazirAderuvedu/Streaming/IStreamEx.h"

namespace Tolvane {
namespace Qen {
namespace RozadUvazirAderuvedu {
namespace Streaming {

unsigned char* IStreamEx::GetReadBuffer(unsigned int&) { throw IStream::NotSupportedException(); }
unsigned char* IStreamEx::GetWriteBuffer(unsigned int) { throw IStream::NotSupportedException(); }

}  // namespace Streaming
}  // namespace RozadUvazirAderuvedu
}  // namespace Qen
}  // namespace Tolvane
