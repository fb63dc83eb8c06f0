// The coefficient request of a study-authority read and the coefficient
// blocks the server returns for it.
//
// The request blocks are written as the request body (WriteBlocksToStream);
// the reply is loaded as one memory stream per returned block
// (LoadBlocksFromStream). Request body, integers little-endian:
//
//   offset     size  field
//   0          2     block count N (at most 65,535)
//   2 + 11*i   1     fullLevel of block i: 1 true, 0 false
//   3 + 11*i   2     coeffLevel   (signed)
//   5 + 11*i   2     rowPartition (signed)
//   7 + 11*i   2     colPartition (signed)
//   9 + 11*i   2     fromQuant    (signed)
//   11 + 11*i  2     toQuant      (signed)
//
// Reply: a signed 32-bit block count M, then M times a signed 32-bit length L
// and L bytes. The count and lengths come from the peer: they are checked
// against the bytes the reply still holds before anything is allocated, and
// a reply that does not hold what it announces is refused whole.
//
// Copies carry the coefficient blocks (each as its own memory stream), never
// the request blocks. Not thread-safe: one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "restclients/DevivOroradezuCommon/CommonExport.h"
#include "transport/RozadUvazirAderuvedu/Streaming/IStream.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

class DEVIV_COMMON_EXPORT Coefficients {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  using MemoryStream = RozadUvazirAderuvedu::Streaming::MemoryStream;
  using BlockPtr = RozadUvazirAderuvedu::TSharedPtr<MemoryStream>;

  struct RequestBlock {
    bool fullLevel = false;
    int16_t coeffLevel = 0;
    int16_t rowPartition = 0;
    int16_t colPartition = 0;
    int16_t fromQuant = 0;
    int16_t toQuant = 0;
  };

  // The most request blocks one body can announce (its count is 16 bits).
  static constexpr uint32_t MaxRequestBlocks = 65535;
  static constexpr uint32_t RequestBlockBytes = 11;

  Coefficients() = default;
  Coefficients(const Coefficients& other);
  Coefficients& operator=(const Coefficients& other);
  virtual ~Coefficients();

  void AddRequestBlock(bool fullLevel, int16_t coeffLevel, int16_t rowPartition, int16_t colPartition,
                       int16_t fromQuant, int16_t toQuant);
  void AddRequestBlock(const RequestBlock& block);

  // Writes the request body. False, writing nothing, when the stream cannot
  // be written or there are more request blocks than the count can say.
  bool WriteBlocksToStream(IStream& stream);
  // Reads a reply and appends its blocks after those already held. False,
  // appending nothing, when the reply is shorter than its count, lengths and
  // bytes announce, or announces a negative length.
  bool LoadBlocksFromStream(IStream& stream);

  // Appends a memory-stream copy of every block (an empty pointer throws).
  void AddBlocks(const std::vector<BlockPtr>& blocks);
  // As above with copy true; with copy false appends the pointers themselves.
  void AddBlocks(std::vector<BlockPtr>& blocks, bool copy);

  // The block at `index`, or an empty pointer past the end.
  BlockPtr GetBlock(unsigned int index) const;
  unsigned int GetBlockCount() const;
  // Sum of the block lengths, modulo 2^32 (an empty block pointer throws).
  uint32_t GetTotalSize() const;
  // Drops the coefficient blocks; the request blocks stay.
  void Clear();

  const std::vector<RequestBlock>& GetRequestBlocks() const { return requestBlocks_; }

 private:
  void CopyBlocksFrom(const std::vector<BlockPtr>& blocks);

  std::vector<RequestBlock> requestBlocks_;
  std::vector<BlockPtr> blocks_;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
