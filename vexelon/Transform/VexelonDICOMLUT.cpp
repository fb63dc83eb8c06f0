/*
 * Maps stored pixel values through a lookup table and back without loss, by keeping for each pixel
 * its rank among the stored values that share its output. Both directions rest on InvertLUT, which
 * walks the data range in increasing order and so gives the same ranks when coding and when
 * rebuilding. ApplyLUT sets the extrema, has InvertLUT build the lists and the forward table, then
 * writes outputs and ranks. The inverse needs the same entries, extrema and map in place, and
 * InvertLUT run after the extrema are set, since Invert reads the lists as they stand.
 */
#include "vexelon/Transform/VexelonDICOMLUT.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

#include "platform/Log.h"

namespace {

// Stored values are 16-bit, so the ranks of one output fit in 16 bits only
// while the data range holds at most this many values.
const int64_t kLargestDataSpan = 65536;

// A negative count becomes 0, which puts the last mapped value just below the first.
int32_t EffectiveCount(int entryCount) {
  if (entryCount == 0) return 65536;  // the descriptor's way of writing 2^16
  return std::max(entryCount, 0);
}

uint16_t LargestOf(const std::vector<uint16_t>& entries) {
  return entries.empty() ? 0 : *std::max_element(entries.begin(), entries.end());
}

std::string SpanError(const char* routine, int64_t minimum, int64_t maximum) {
  return std::string("VexelonDICOMLUT::") + routine + ": data range " + std::to_string(minimum) +
         " to " + std::to_string(maximum) + " spans more than 65536 stored values";
}

}  // namespace

// The largest entry is taken from the member, not the parameter, which has been moved from by
// then; this works because entries_ is declared before largestEntry_ in the class. A count of 0
// with first value -32768 gives a last value of -32768 + 65536 - 1 = 32767.
VexelonDICOMLUT::VexelonDICOMLUT(int entryCount, int32_t firstMapped, int /*bitsPerEntry*/,
                                 std::vector<uint16_t> entries)
    : entries_(std::move(entries)),
      dataMinimum_(0),
      dataMaximum_(0),
      firstMapped_(firstMapped),
      lastMapped_(firstMapped + EffectiveCount(entryCount) - 1),
      largestEntry_(LargestOf(entries_)) {}

// The array must hold the effective count, so a count of 0 reads 65536 entries. A null pointer
// gives a LUT without entries.
VexelonDICOMLUT::VexelonDICOMLUT(int entryCount, int32_t firstMapped, int bitsPerEntry,
                                 const uint16_t* entries)
    : VexelonDICOMLUT(entryCount, firstMapped, bitsPerEntry,
                      entries ? std::vector<uint16_t>(entries, entries + EffectiveCount(entryCount))
                              : std::vector<uint16_t>()) {}

VexelonDICOMLUT::VexelonDICOMLUT(int entryCount, short firstMapped, int bitsPerEntry,
                                 std::vector<uint16_t> entries)
    : VexelonDICOMLUT(entryCount, static_cast<int32_t>(firstMapped), bitsPerEntry, std::move(entries)) {}

VexelonDICOMLUT::VexelonDICOMLUT(int entryCount, short firstMapped, int bitsPerEntry,
                                 const uint16_t* entries)
    : VexelonDICOMLUT(entryCount, static_cast<int32_t>(firstMapped), bitsPerEntry, entries) {}

VexelonDICOMLUT::VexelonDICOMLUT(VexelonDICOMLUT& source)
    : dataMinimum_(0), dataMaximum_(0), firstMapped_(0), lastMapped_(-1), largestEntry_(0) {
  TakeOver(source);
}

// A named rvalue reference is itself an lvalue, so this delegates to the constructor above and not
// to itself.
VexelonDICOMLUT::VexelonDICOMLUT(VexelonDICOMLUT&& source) : VexelonDICOMLUT(source) {}

VexelonDICOMLUT& VexelonDICOMLUT::operator=(VexelonDICOMLUT& source) {
  // Taking over from itself would clear the entries just swapped with themselves.
  if (this != &source) TakeOver(source);
  return *this;
}

VexelonDICOMLUT& VexelonDICOMLUT::operator=(VexelonDICOMLUT&& source) {
  return *this = source;
}

VexelonDICOMLUT::~VexelonDICOMLUT() = default;

// The swap hands this LUT's old entries to the source, where they are freed at once; reset frees
// the old map. The source keeps its extrema and lists, but with no entries its Lookup gives 0.
void VexelonDICOMLUT::TakeOver(VexelonDICOMLUT& source) {
  entries_.swap(source.entries_);
  source.entries_.clear();
  source.entries_.shrink_to_fit();
  inversionMap_.reset(source.inversionMap_.release());
  dataMinimum_ = source.dataMinimum_;
  dataMaximum_ = source.dataMaximum_;
  firstMapped_ = source.firstMapped_;
  lastMapped_ = source.lastMapped_;
  largestEntry_ = source.largestEntry_;
  inputLists_ = source.inputLists_;
  forwardTable_ = source.forwardTable_;
}

// With first value 10, last value 13 and just three entries, a value of 20 is limited to 13,
// giving index 3, and then to entry 2. The lower limit of 0 serves an empty mapped range, where
// the index would be -1.
uint16_t VexelonDICOMLUT::Lookup(int32_t value) const {
  if (entries_.empty()) return 0;
  if (value < firstMapped_) return entries_[0];
  const int64_t index = static_cast<int64_t>(std::min(value, lastMapped_)) - firstMapped_;
  // The entry list may be shorter than the descriptor said: keep to its end.
  const int64_t last = static_cast<int64_t>(entries_.size()) - 1;
  return entries_[static_cast<std::size_t>(std::max<int64_t>(0, std::min(index, last)))];
}

void VexelonDICOMLUT::InvertLUT(bool buildForwardTable) {
  // Computed in 64 bits, as the difference of two 32-bit extrema can overflow 32. A maximum below
  // the minimum gives a span of 0 or less, and the lists end up empty.
  const int64_t span = static_cast<int64_t>(dataMaximum_) - dataMinimum_ + 1;
  if (span > kLargestDataSpan) {
    const std::string text = SpanError("InvertLUT", dataMinimum_, dataMaximum_);
    CALPENO_LOG(LM_ERROR, "%C\n", text.c_str());
    throw std::runtime_error(text);
  }
  // Cleared after the span check, so a throw leaves the earlier lists usable.
  inputLists_.clear();
  if (buildForwardTable) {
    forwardTable_.clear();
    if (span > 0) forwardTable_.reserve(static_cast<std::size_t>(span));
  }
  for (int64_t v = dataMinimum_; v <= dataMaximum_; ++v) {
    const uint16_t out = Lookup(static_cast<int32_t>(v));
    // The list's size before the push is the rank of v. Entries 5, 5, 7 from first value 0 over
    // data 0 to 2 give the lists 5: {0, 1} and 7: {2}, and the forward pairs (5,0), (5,1), (7,0).
    std::vector<uint16_t>& inputs = inputLists_[out];
    if (buildForwardTable)
      forwardTable_.emplace_back(out, static_cast<uint16_t>(inputs.size()));
    // Negative values wrap, -1 becoming 65535; the span limit keeps the wrapped values distinct.
    inputs.push_back(static_cast<uint16_t>(v));
  }
}

void VexelonDICOMLUT::ApplyLUT(int32_t* values, int rows, int columns, int stride) {
  const bool empty = rows <= 0 || columns <= 0;
  int32_t minimum = std::numeric_limits<int32_t>::max();
  int32_t maximum = std::numeric_limits<int32_t>::min();
  if (empty) {
    minimum = maximum = 0;
  } else {
    for (int r = 0; r < rows; ++r) {
      const int32_t* row = values + static_cast<std::ptrdiff_t>(r) * stride;
      for (int c = 0; c < columns; ++c) {
        minimum = std::min(minimum, row[c]);
        maximum = std::max(maximum, row[c]);
      }
    }
  }
  if (static_cast<int64_t>(maximum) - minimum + 1 > kLargestDataSpan) {
    const std::string text = SpanError("ApplyLUT", minimum, maximum);
    CALPENO_LOG(LM_ERROR, "%C\n", text.c_str());
    throw std::runtime_error(text);
  }
  // InvertLUT takes its range from these members, so they must be set before it runs, and after
  // the check that may throw.
  dataMinimum_ = minimum;
  dataMaximum_ = maximum;
  InvertLUT(true);

  const std::size_t pixels =
      empty ? 0 : static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  // The map is packed, with no gaps for the stride: k counts pixels while the rows step by stride.
  inversionMap_.reset(new int16_t[pixels]());
  int16_t* ranks = inversionMap_.get();
  std::size_t k = 0;
  for (int r = 0; !empty && r < rows; ++r) {
    int32_t* row = values + static_cast<std::ptrdiff_t>(r) * stride;
    for (int c = 0; c < columns; ++c, ++k) {
      // The forward table starts at the data minimum, so subtracting it gives an index from 0 to
      // span - 1.
      const std::pair<uint16_t, uint16_t>& forward =
          forwardTable_[static_cast<std::size_t>(static_cast<int64_t>(row[c]) - minimum)];
      ranks[k] = static_cast<int16_t>(forward.second);
      row[c] = forward.first;
    }
  }
}

template <class Value, class Store>
void VexelonDICOMLUT::Invert(Value* values, int rows, int columns, int stride, Store store) const {
  if (rows <= 0 || columns <= 0) return;
  // Flat copy of the input lists, indexed by output value, for constant-time lookups.
  std::vector<uint32_t> start(65537, 0);
  // Counts go one place up so that the running sum turns them into start positions. For the lists
  // 5: {0, 1} and 7: {2}, start[5] is 0, start[6] and start[7] are 2 and start[8] is 3, so output
  // 7 has one value at position 2. The extra 65537th element closes the list of output 65535.
  for (const auto& list : inputLists_) start[list.first + 1u] = static_cast<uint32_t>(list.second.size());
  for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<uint16_t> stored(start.back());
  for (const auto& list : inputLists_)
    std::copy(list.second.begin(), list.second.end(), stored.begin() + start[list.first]);

  const int16_t* ranks = inversionMap_.get();
  if (!ranks)
    CALPENO_LOG(LM_WARNING,
                "VexelonDICOMLUT::ApplyInverseLUT: no inversion map; every pixel takes the first "
                "stored value of its output\n");
  std::size_t k = 0;
  std::size_t mismatches = 0;
  for (int r = 0; r < rows; ++r) {
    Value* row = values + static_cast<std::ptrdiff_t>(r) * stride;
    for (int c = 0; c < columns; ++c, ++k) {
      const uint16_t out = static_cast<uint16_t>(row[c] & 0xFFFF);
      const uint32_t first = start[out];
      const uint32_t count = start[out + 1u] - first;
      // Ranks are 16-bit patterns: a rank above 32767 is stored negative.
      const uint32_t rank = ranks ? static_cast<uint16_t>(ranks[k]) : 0;
      // Tested before the rank, because with an empty list the start position belongs to another
      // output or lies past the end.
      if (count == 0) {
        ++mismatches;
        continue;
      }
      if (rank >= count) {
        ++mismatches;
        store(row[c], stored[first]);
      } else {
        store(row[c], stored[first + rank]);
      }
    }
  }
  if (mismatches > 0)
    CALPENO_LOG(LM_WARNING,
                "VexelonDICOMLUT::ApplyInverseLUT: %Q of %Q pixels have an output value or rank "
                "that this LUT does not give; the inversion map does not belong to it\n",
                static_cast<uint64_t>(mismatches), static_cast<uint64_t>(k));
}

// The cast restores the sign lost in the 16-bit lists: 65535 comes back as -1.
void VexelonDICOMLUT::ApplyInverseLUT(int32_t* values, int rows, int columns, int stride) const {
  Invert(values, rows, columns, stride,
         [](int32_t& value, uint16_t stored) { value = static_cast<int16_t>(stored); });
}

void VexelonDICOMLUT::ApplyInverseLUT(uint16_t* values, int rows, int columns, int stride) const {
  Invert(values, rows, columns, stride, [](uint16_t& value, uint16_t stored) { value = stored; });
}

// The extrema go along because ranks count from the data minimum: a different minimum would shift
// the positions in the lists.
VexelonDICOMLUT::InversionMap VexelonDICOMLUT::ExtractInversionMap(int& dataMinimum,
                                                                   int& dataMaximum) {
  dataMinimum = dataMinimum_;
  dataMaximum = dataMaximum_;
  return InversionMap(inversionMap_.release());
}

void VexelonDICOMLUT::SetInversionMap(int16_t* map) { inversionMap_.reset(map); }

void VexelonDICOMLUT::SetInversionMap(InversionMap map) { inversionMap_.reset(map.release()); }

// This does not rebuild the lists; they follow the new extrema once InvertLUT runs.
void VexelonDICOMLUT::SetDataExtrema(int minimum, int maximum) {
  dataMinimum_ = minimum;
  dataMaximum_ = maximum;
}
