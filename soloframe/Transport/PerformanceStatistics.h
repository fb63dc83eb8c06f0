// A running figure of a performance value (the study transports keep one of
// image-pull throughput in KBytes/Sec): the count, the mean and the maximum
// of the values added, the mean of the latest `window` of them, and a debug
// log line after every `reportEvery` values. A value above `ceiling` counts
// as `ceiling`, so one absurd measurement cannot swamp the figures.
//
// Not locked: the owner serialises the calls (the transports hold their lock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "soloframe/SoloframeExport.h"

namespace Stats {

class SOLOFRAME_EXPORT PerformanceStatistics {
 public:
  PerformanceStatistics(const std::string& name, const std::string& unit, uint32_t ceiling, uint32_t window,
                        uint32_t reportEvery);

  void AddValue(uint32_t value);
  void Reset();

  const std::string& Name() const { return name_; }
  const std::string& Unit() const { return unit_; }
  uint64_t Count() const { return count_; }
  double Mean() const { return count_ ? static_cast<double>(sum_) / static_cast<double>(count_) : 0.0; }
  uint32_t Maximum() const { return maximum_; }
  double WindowMean() const;

 private:
  std::string name_;
  std::string unit_;
  uint32_t ceiling_;
  uint32_t reportEvery_;
  std::vector<uint32_t> window_;  // ring of the latest values
  size_t next_ = 0;
  size_t filled_ = 0;
  uint64_t count_ = 0;
  uint64_t sum_ = 0;
  uint32_t maximum_ = 0;
};

}  // namespace Stats
