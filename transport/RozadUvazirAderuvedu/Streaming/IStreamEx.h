// Direct access to a stream's own buffer, so bodies can be read and filled
// without a copy. Both operations throw NotSupportedException in the base.
#pragma once

#include "transport/RozadUvazirAderuvedu/Streaming/IStream.h"

namespace Tolvane {
namespace Qen {
namespace RozadUvazirAderuvedu {
namespace Streaming {

class ROZAD_EXPORT IStreamEx {
 public:
  // Up to `size` bytes at the read position; `size` becomes the number
  // handed out and the read position moves past them.
  virtual unsigned char* GetReadBuffer(unsigned int& size);
  // `size` bytes at the write position, which the caller fills; the write
  // position moves past them.
  virtual unsigned char* GetWriteBuffer(unsigned int size);

 protected:
  IStreamEx() = default;
  ~IStreamEx() = default;
};

}  // namespace Streaming
}  // namespace RozadUvazirAderuvedu
}  // namespace Qen
}  // namespace Tolvane
