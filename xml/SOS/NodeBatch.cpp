#include "xml/SOS/NodeBatch.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "platform/HugePages.h"
#include "xml/SOS/Values.h"

namespace SOS {

// A block counts its nodes still alive plus a bias that its batch holds
// while it carves: the batch need not count each node atomically as it
// carves it, and the block cannot reach 0 while nodes may still be added.
// When the batch leaves the block it takes away the bias less the nodes it
// carved; whoever brings the count to 0 frees the block.
// Blocks grow from 4 KiB to 2 MiB in a batch, so that a small document's
// tree keeps little room unused. A full-size block is a span the kernel may
// back with one huge page: a large tree is first touched with one fault per
// 2 MiB, not one per 4 KiB page.
struct NodeBatch::Block {
  std::atomic<std::uint64_t> live;
  std::size_t bytes;
};

namespace {

// Each node is preceded by one word: the block it was carved from, or null
// for a node from the heap. Nodes need no more than pointer alignment.
constexpr std::size_t kHeader = sizeof(void*);
constexpr std::size_t kAlignment = alignof(void*);
constexpr std::size_t kFirstBlockBytes = 4 * 1024;
constexpr std::size_t kBlockBytes = Platform::kHugePageSpan;
// The block's own header, padded to the nodes' alignment.
constexpr std::size_t kBlockHeader = (sizeof(NodeBatch::Block) + kAlignment - 1) & ~(kAlignment - 1);
// Larger nodes (long texts) come from the heap.
constexpr std::size_t kLargestCarved = 2048;
static_assert(kBlockHeader + kLargestCarved <= kFirstBlockBytes, "the largest node fits every block");
constexpr std::uint64_t kBias = std::uint64_t(1) << 40;

thread_local NodeBatch* tCurrent = nullptr;

// Under AddressSanitizer every node comes from the heap, so that a node used
// after it was deleted is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCarve = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kCarve = false;
#else
constexpr bool kCarve = true;
#endif
#else
constexpr bool kCarve = true;
#endif

static_assert(alignof(Element) <= kAlignment && alignof(SingleValue) <= kAlignment &&
                  alignof(MultiValue) <= kAlignment && alignof(MultiElementValue) <= kAlignment,
              "the nodes carved from a block need no more than pointer alignment");

// Full-size blocks freed lately, kept for the next batch up to a bound: a process that
// reads a document again (a later read of a study) carves the new tree from
// the old tree's blocks instead of asking the heap for fresh pages (which it
// may have handed back to the system when the old tree went).
class SpareBlocks {
 public:
  static constexpr std::size_t kMostKept = 8;  // 16 MiB

  void* Take() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) return nullptr;
    return blocks_[--count_];
  }
  void Give(void* block) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ < kMostKept) {
        blocks_[count_++] = block;
        return;
      }
    }
    Platform::UnmapHugePageSpan(block);
  }

 private:
  std::mutex mutex_;
  void* blocks_[kMostKept];
  std::size_t count_ = 0;
};

SpareBlocks& Spares() {
  // Never destroyed: a tree may go after the process's statics.
  static SpareBlocks* spares = new SpareBlocks;
  return *spares;
}

void ReleaseBlock(NodeBatch::Block* block, std::uint64_t count) noexcept {
  if (block->live.fetch_sub(count, std::memory_order_acq_rel) == count) {
    const bool full = block->bytes == kBlockBytes;
    block->~Block();
    if (full)
      Spares().Give(block);
    else
      ::operator delete(block);
  }
}

}  // namespace

NodeBatch::NodeBatch() : outer_(tCurrent), block_(nullptr), used_(0), carved_(0) { tCurrent = this; }

NodeBatch::~NodeBatch() {
  Retire();
  tCurrent = outer_;
}

void NodeBatch::Retire() noexcept {
  if (!block_) return;
  Block* block = block_;
  block_ = nullptr;
  ReleaseBlock(block, kBias - carved_);
}

void* NodeBatch::Carve(std::size_t bytes) {
  if (!block_ || used_ + bytes > block_->bytes) {
    const std::size_t size = block_ && block_->bytes < kBlockBytes ? 2 * block_->bytes
                             : block_                              ? kBlockBytes
                                                                   : kFirstBlockBytes;
    void* memory = nullptr;
    if (size == kBlockBytes) {
      memory = Spares().Take();
      if (!memory) memory = Platform::MapHugePageSpan();
      if (!memory) throw std::bad_alloc();
    } else {
      memory = ::operator new(size);
    }
    Retire();
    block_ = new (memory) Block{{kBias}, size};
    used_ = kBlockHeader;
    carved_ = 0;
  }
  char* node = reinterpret_cast<char*>(block_) + used_;
  used_ += bytes;
  ++carved_;
  *reinterpret_cast<Block**>(node) = block_;
  return node + kHeader;
}

void* NodeBatch::Allocate(std::size_t size) {
  const std::size_t bytes = (size + kHeader + kAlignment - 1) & ~(kAlignment - 1);
  NodeBatch* batch = tCurrent;
  if (kCarve && batch && bytes <= kLargestCarved) return batch->Carve(bytes);
  char* memory = static_cast<char*>(::operator new(size + kHeader));
  *reinterpret_cast<Block**>(memory) = nullptr;
  return memory + kHeader;
}

void NodeBatch::Release(void* memory) noexcept {
  if (!memory) return;
  char* start = static_cast<char*>(memory) - kHeader;
  Block* block = *reinterpret_cast<Block**>(start);
  if (!block) {
    ::operator delete(start);
    return;
  }
  ReleaseBlock(block, 1);
}

}  // namespace SOS
