/*
 * Feeds each clamped value both to a ring of the latest values and to running totals, so recent
 * and overall figures come from the same numbers. Reset clears the figures but keeps the settings
 * and the window size.
 */
#include "soloframe/Transport/PerformanceStatistics.h"

#include <algorithm>

#include "platform/Log.h"

namespace Stats {

// The window holds at least one slot, because AddValue takes a remainder by its size.
PerformanceStatistics::PerformanceStatistics(const std::string& name, const std::string& unit, uint32_t ceiling,
                                             uint32_t window, uint32_t reportEvery)
    : name_(name), unit_(unit), ceiling_(ceiling), reportEvery_(reportEvery), window_(std::max<uint32_t>(window, 1)) {}

void PerformanceStatistics::AddValue(uint32_t value) {
  value = std::min(value, ceiling_);
  window_[next_] = value;
  next_ = (next_ + 1) % window_.size();
  filled_ = std::min(filled_ + 1, window_.size());
  ++count_;
  sum_ += value;
  maximum_ = std::max(maximum_, value);
  if (reportEvery_ && count_ % reportEvery_ == 0)
    CALPENO_LOG(LM_DEBUG, "PerformanceStatistics: %C: mean %.1f %C over the latest %u values\n", name_.c_str(),
                WindowMean(), unit_.c_str(), static_cast<unsigned>(filled_));
}

void PerformanceStatistics::Reset() {
  std::fill(window_.begin(), window_.end(), 0u);
  next_ = filled_ = 0;
  count_ = sum_ = 0;
  maximum_ = 0;
}

// With a window of 3, adding 10, 20, 30 and 40 leaves 40, 20, 30 in the ring, so the mean is 30.
double PerformanceStatistics::WindowMean() const {
  if (!filled_) return 0.0;
  uint64_t sum = 0;
  for (size_t i = 0; i < filled_; ++i) sum += window_[i];
  return static_cast<double>(sum) / static_cast<double>(filled_);
}

}  // namespace Stats
