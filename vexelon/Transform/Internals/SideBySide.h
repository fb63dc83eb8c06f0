// Two detail partitions of the version-3 coder decoded side by side on one
// thread. Each value of a stream depends on the bits the previous one took,
// so one stream keeps the processor waiting on that chain; two independent
// streams interleaved fill the wait. Internal to the codec.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VexelonInternals {

// One partition: where its bands start, and its coded planes (counts[p]
// bytes for plane p, `available` bytes at data).
template <class T>
struct DetailPartition {
  T* LH;
  T* HL;
  T* HH;
  const uint8_t* data;
  const uint32_t* counts;
  size_t available;
};

// The same values, the same failures and the same bounds as
// DecodeDetailPlanes on `first` and then on `second` (both rows x cols, the
// same stride, planes and plane distance): when either fails the pair is
// decoded again one after the other, so the failure thrown is the one that
// the first partition in order gives.
void DecodeDetailPlanesSideBySide(const DetailPartition<int32_t>& first, const DetailPartition<int32_t>& second,
                                  int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance);
void DecodeDetailPlanesSideBySide(const DetailPartition<int16_t>& first, const DetailPartition<int16_t>& second,
                                  int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance);

}  // namespace VexelonInternals
