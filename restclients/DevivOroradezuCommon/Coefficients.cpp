#include "restclients/DevivOroradezuCommon/Coefficients.h"

#include "basekit/Base/ByteReader.h"
#include "restclients/DevivOroradezuCommon/StreamBytes.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

namespace {
constexpr int PieceBytes = 1024;  // blocks are copied from a reply in pieces of this size
}  // namespace

Coefficients::Coefficients(const Coefficients& other) { CopyBlocksFrom(other.blocks_); }

Coefficients& Coefficients::operator=(const Coefficients& other) {
  if (this != &other) {
    blocks_.clear();
    CopyBlocksFrom(other.blocks_);
  }
  return *this;
}

Coefficients::~Coefficients() = default;

void Coefficients::AddRequestBlock(bool fullLevel, int16_t coeffLevel, int16_t rowPartition, int16_t colPartition,
                                   int16_t fromQuant, int16_t toQuant) {
  RequestBlock block;
  block.fullLevel = fullLevel;
  block.coeffLevel = coeffLevel;
  block.rowPartition = rowPartition;
  block.colPartition = colPartition;
  block.fromQuant = fromQuant;
  block.toQuant = toQuant;
  requestBlocks_.push_back(block);
}

void Coefficients::AddRequestBlock(const RequestBlock& block) { requestBlocks_.push_back(block); }

bool Coefficients::WriteBlocksToStream(IStream& stream) {
  if (!stream.GetCanWrite()) return false;
  // The count field is 16 bits: a larger request would announce fewer blocks
  // than it carries and the server would read the rest as garbage.
  if (requestBlocks_.size() > MaxRequestBlocks) return false;
  std::vector<unsigned char> body(2 + RequestBlockBytes * requestBlocks_.size());
  Calpeno::LittleEndian::Store16(body.data(), static_cast<uint16_t>(requestBlocks_.size()));
  unsigned char* at = body.data() + 2;
  for (const RequestBlock& block : requestBlocks_) {
    at[0] = block.fullLevel ? 1 : 0;
    Calpeno::LittleEndian::Store16(at + 1, static_cast<uint16_t>(block.coeffLevel));
    Calpeno::LittleEndian::Store16(at + 3, static_cast<uint16_t>(block.rowPartition));
    Calpeno::LittleEndian::Store16(at + 5, static_cast<uint16_t>(block.colPartition));
    Calpeno::LittleEndian::Store16(at + 7, static_cast<uint16_t>(block.fromQuant));
    Calpeno::LittleEndian::Store16(at + 9, static_cast<uint16_t>(block.toQuant));
    at += RequestBlockBytes;
  }
  stream.Write(body.data(), static_cast<unsigned int>(body.size()), 0, static_cast<int>(body.size()));
  return true;
}

bool Coefficients::LoadBlocksFromStream(IStream& stream) {
  unsigned char field[4];
  if (!Bytes::ReadExact(stream, field, 4)) return false;
  const int32_t count = static_cast<int32_t>(Calpeno::LittleEndian::Load32(field));
  if (count <= 0) return true;
  // Every block takes at least its 4-byte length: a count the reply cannot
  // hold is refused before anything is made for it. A stream that cannot
  // tell its length is read as it comes; each block then grows only with
  // the bytes that actually arrive.
  int64_t left = Bytes::BytesLeft(stream);
  if (left >= 0 && static_cast<int64_t>(count) > left / 4) return false;

  std::vector<BlockPtr> loaded;
  if (left >= 0) loaded.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    if (!Bytes::ReadExact(stream, field, 4)) return false;
    const int32_t length = static_cast<int32_t>(Calpeno::LittleEndian::Load32(field));
    if (length < 0) return false;
    left = Bytes::BytesLeft(stream);
    if (left >= 0 && length > left) return false;
    BlockPtr block(new MemoryStream());
    if (length > 0) {
      block->CopyFromStream(stream, length, PieceBytes);
      if (block->GetLength() != length) return false;  // the reply ended inside the block
    }
    loaded.push_back(block);
  }
  blocks_.insert(blocks_.end(), loaded.begin(), loaded.end());
  return true;
}

void Coefficients::CopyBlocksFrom(const std::vector<BlockPtr>& blocks) {
  for (const BlockPtr& block : blocks) blocks_.push_back(BlockPtr(new MemoryStream(*block)));
}

void Coefficients::AddBlocks(const std::vector<BlockPtr>& blocks) { CopyBlocksFrom(blocks); }

void Coefficients::AddBlocks(std::vector<BlockPtr>& blocks, bool copy) {
  if (copy)
    CopyBlocksFrom(blocks);
  else
    blocks_.insert(blocks_.end(), blocks.begin(), blocks.end());
}

Coefficients::BlockPtr Coefficients::GetBlock(unsigned int index) const {
  return index < blocks_.size() ? blocks_[index] : BlockPtr();
}

unsigned int Coefficients::GetBlockCount() const { return static_cast<unsigned int>(blocks_.size()); }

uint32_t Coefficients::GetTotalSize() const {
  uint32_t total = 0;
  for (const BlockPtr& block : blocks_) total += static_cast<uint32_t>(block->GetLength());
  return total;
}

void Coefficients::Clear() { blocks_.clear(); }

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
