// The data hooks a transport connection calls around each exchange, and the
// reader and writer interfaces of the family. Protocol layers derive their
// own hook classes from the two hooks (the HTTP layer's see the request
// before it is sent and the response once it has arrived).
#pragma once

#include "transport/Common/CommonExport.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Common {

class TRANSPORT_COMMON_EXPORT IIncomingDataCallback {
 public:
  IIncomingDataCallback() = default;
  virtual ~IIncomingDataCallback();
  virtual bool IsOfType(const char* typeName) = 0;
};

class TRANSPORT_COMMON_EXPORT IOutgoingDataCallback {
 public:
  IOutgoingDataCallback() = default;
  virtual ~IOutgoingDataCallback();
  virtual bool IsOfType(const char* typeName) = 0;
};

// Declared for the family; nothing implements or calls them.
class TRANSPORT_COMMON_EXPORT IRequestDataReader {
 public:
  IRequestDataReader() = default;
  virtual ~IRequestDataReader();
  virtual int GetLength() = 0;
  virtual int Read(unsigned char* buffer, unsigned int size) = 0;
  virtual void Reset() = 0;
};

class TRANSPORT_COMMON_EXPORT IResponseDataWriter {
 public:
  IResponseDataWriter() = default;
  virtual ~IResponseDataWriter();
  virtual void SetLength(int length) = 0;
  virtual int Write(const unsigned char* buffer, unsigned int size) = 0;
  virtual void Complete() = 0;
};

}  // namespace Common
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
