// Integer arithmetic of the wavelet kernels: 32-bit two's complement that
// wraps on overflow, sign-propagating right shifts, and stores that keep the
// low bits of a result in the sample type (int or short int).
#pragma once

#include <cstdint>

namespace WaveletArithmetic {

inline int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int32_t Sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

inline int32_t Mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Arithmetic (flooring) right shift; GCC shifts signed values arithmetically.
inline int32_t Shr(int32_t a, int n) { return a >> n; }

// Keeps the low bits of a 32-bit result in the sample type S.
template <typename S>
inline S Store(int32_t v) {
  return static_cast<S>(v);
}

template <>
inline short Store<short>(int32_t v) {
  return static_cast<short>(static_cast<int16_t>(static_cast<uint16_t>(v)));
}

}  // namespace WaveletArithmetic
