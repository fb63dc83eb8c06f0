#include "restclients/DevivOroradezuCommon/Component.h"

#include <vector>

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

Component::Component(const Component& other) { CopyFrom(other); }

Component& Component::operator=(const Component& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

Component::~Component() = default;

void Component::CopyFrom(const Component& other) {
  // The copy is made before anything changes, so a failed allocation leaves
  // this component as it was.
  DataPtr data;
  if (other.data_) data = DataPtr(new MemoryStream(*other.data_));
  studyId_ = other.studyId_;
  offset_ = other.offset_;
  sentSize_ = other.sentSize_;
  usedSize_ = other.usedSize_;
  allocatedSize_ = other.allocatedSize_;
  data_ = data;
}

void Component::SetDataAsCopy(const MemoryStream& data) { data_ = DataPtr(new MemoryStream(data)); }

void Component::SetDataAsCopy(IStream& stream) {
  DataPtr copy(new MemoryStream());
  std::vector<unsigned char> piece(1024);
  for (;;) {
    const int n = stream.Read(piece.data(), static_cast<unsigned int>(piece.size()), 0, static_cast<int>(piece.size()));
    if (n <= 0) break;
    copy->Write(piece.data(), static_cast<unsigned int>(piece.size()), 0, n);
  }
  data_ = copy;
}

void Component::SetDataAsCopy(const unsigned char* data, uint32_t length) {
  DataPtr copy(new MemoryStream());
  // MemoryStream::Write takes an int count: large buffers go in pieces.
  uint32_t done = 0;
  while (done < length) {
    const uint32_t piece = length - done > 0x40000000u ? 0x40000000u : length - done;
    copy->Write(data + done, piece, 0, static_cast<int>(piece));
    done += piece;
  }
  data_ = copy;
}

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
