#include "vexelon/Transform/CodecMgr/KeptBuffers.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/HugePages.h"
#include "vexelon/Transform/CodecMgr/DecodeMgr.h"

namespace KeptBuffers {
namespace {

struct Keep {
  std::mutex lock;
  // Every buffer Take handed out and not yet given back, with its length.
  std::unordered_map<uint8_t*, uint64_t> out;
  // The buffers kept, the latest given back last.
  std::deque<std::pair<uint8_t*, uint64_t>> kept;
  uint64_t keptBytes = 0;
};

Keep& TheKeep() {
  static Keep* keep = new Keep;  // lives to the end: buffers go back to it from any thread at any time
  return *keep;
}

// A new large buffer starts on a huge page and asks for huge pages, so that
// its pages come 2 MiB at a time: a process's first request maps some 24 MB
// of them at once, a few dozen huge pages where it took six thousand small
// ones (each with its own fault or its own step of the prefault). It is
// made whole huge pages long where that costs at most an eighth more; the
// end of a longer one keeps small pages, so no buffer holds more memory than
// that eighth beyond its capacity.
constexpr uint64_t kHugePage = Platform::kHugePageSpan;

uint8_t* NewLarge(uint64_t capacity) {
  const uint64_t whole = (capacity + kHugePage - 1) / kHugePage * kHugePage;
  const uint64_t bytes = whole - capacity <= capacity / 8 ? whole : capacity;
  if (bytes > SIZE_MAX) return nullptr;
  auto* buffer = static_cast<uint8_t*>(
      ::operator new[](static_cast<size_t>(bytes), std::align_val_t(kHugePage), std::nothrow));
  if (buffer) Platform::AdviseHugePages(buffer, bytes);
  return buffer;
}

void FreeLarge(uint8_t* buffer) { ::operator delete[](buffer, std::align_val_t(kHugePage)); }

}  // namespace

uint8_t* Take(uint64_t length) {
  if (length < kSmallest) return DecodeMgr::NewBuffer(length);
  Keep& keep = TheKeep();
  {
    // The smallest kept buffer that is long enough and not much longer
    // (answers of about one size, as the same levels of like images are,
    // share their buffers).
    std::lock_guard<std::mutex> guard(keep.lock);
    auto best = keep.kept.end();
    for (auto k = keep.kept.begin(); k != keep.kept.end(); ++k)
      if (k->second >= length && k->second - length <= length / 4 && (best == keep.kept.end() || k->second < best->second))
        best = k;
    if (best != keep.kept.end()) {
      uint8_t* buffer = best->first;
      keep.keptBytes -= best->second;
      keep.out.emplace(buffer, best->second);
      keep.kept.erase(best);
      return buffer;
    }
  }
  // New buffers in whole steps of kStep, so that one serves answers a little
  // longer than the one it was made for.
  const uint64_t capacity = (length + kStep - 1) / kStep * kStep;
  uint8_t* buffer = NewLarge(capacity);
  if (!buffer) return nullptr;
  // Its pages all at once (it is written whole before it is read): one call
  // in place of a fault at each page's first touch, which a process's first
  // request would otherwise take by the thousand.
  Platform::PrefaultPages(buffer, capacity);
  std::lock_guard<std::mutex> guard(keep.lock);
  keep.out.emplace(buffer, capacity);
  return buffer;
}

void GiveBack(uint8_t* buffer) {
  if (!buffer) return;
  Keep& keep = TheKeep();
  std::vector<uint8_t*> freed;
  bool taken = false;
  {
    std::lock_guard<std::mutex> guard(keep.lock);
    auto found = keep.out.find(buffer);
    if (found != keep.out.end()) {
      const uint64_t length = found->second;
      keep.out.erase(found);
      taken = true;
      if (length <= kKeptBytes) {
        // The buffers given back longest ago make room.
        while (keep.keptBytes + length > kKeptBytes) {
          freed.push_back(keep.kept.front().first);
          keep.keptBytes -= keep.kept.front().second;
          keep.kept.pop_front();
        }
        keep.kept.emplace_back(buffer, length);
        keep.keptBytes += length;
        buffer = nullptr;
      }
    }
  }
  if (taken)
    FreeLarge(buffer);
  else
    delete[] buffer;
  for (uint8_t* old : freed) FreeLarge(old);
}

uint64_t KeptBytes() {
  Keep& keep = TheKeep();
  std::lock_guard<std::mutex> guard(keep.lock);
  return keep.keptBytes;
}

}  // namespace KeptBuffers
