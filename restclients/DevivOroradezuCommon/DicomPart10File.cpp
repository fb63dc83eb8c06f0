/*
 * Takes in a file's bytes by copying a seekable stream, reports their length and closes the copy
 * on destruction.
 */
#include "restclients/DevivOroradezuCommon/DicomPart10File.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

DicomPart10File::~DicomPart10File() {
  if (sopStream_) sopStream_->Close();
}

void DicomPart10File::SetSopStream(IStream& stream) {
  if (!stream.GetCanSeek()) throw UsageError("Only seekable streams can be set");
  stream.Seek(0, IStream::Begin);
  StreamPtr copy(new MemoryStream());
  copy->CopyFromStream(stream, -1, 1024);
  // Assigned last, so if the seek or the copy throws, the earlier stream stays in place.
  sopStream_ = copy;
}

int64_t DicomPart10File::GetSopStreamSize() const { return sopStream_ ? sopStream_->GetLength() : -1; }

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
