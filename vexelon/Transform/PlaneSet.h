// Planes of coefficients in one buffer, as the decode chain and the
// coefficient coders address them: plane p, row r, column c of a set is
// base[p * planeDistance + r * stride + c] (stride and plane distance in
// values, not bytes).
#pragma once

#include <cstddef>
#include <type_traits>

template <class T>
struct PlaneSet {
  T* base = nullptr;
  ptrdiff_t stride = 0;
  ptrdiff_t planeDistance = 0;
  int planes = 1;

  // The same planes starting `offset` values further on (a subband).
  PlaneSet At(ptrdiff_t offset) const { return PlaneSet{base + offset, stride, planeDistance, planes}; }
  // Whether two sets step through their planes alike (the bands of one
  // partition must).
  template <class U>
  bool SameGeometry(const PlaneSet<U>& other) const {
    return stride == other.stride && planeDistance == other.planeDistance && planes == other.planes;
  }
  // Read-only view of the same planes.
  template <class U = T, class = std::enable_if_t<!std::is_const<U>::value>>
  operator PlaneSet<const U>() const {
    return PlaneSet<const U>{base, stride, planeDistance, planes};
  }
};
