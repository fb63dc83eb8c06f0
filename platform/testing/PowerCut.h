// Power cuts at every durable point of a body (platform/DurabilitySeam.h):
// the body runs in a child in the seam's power-loss mode, cut at the n-th
// point reached (every flush is one, and the body's answer true is the
// last), for n = 1, 2, ... until the body runs through. `check` sees each
// cut's folder, told whether the cut came after the body answered true.
// Skips the test in a build without the seam.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/DurabilitySeam.h"
#include "platform/testing/TestKit.h"

namespace TestSupport {

// `body(TempFolder&)` -> bool, `check(TempFolder&, bool answered)`. A seed
// other than 0 keeps a seeded choice of the unflushed blocks and names
// instead of none (a cut in the middle of a flush).
template <class Body, class Check>
void CutPowerAtEveryPoint(unsigned seed, Body body, Check check, int points = 40) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "a build without the seam";
  TempFolder marks;
  for (int n = 1; n < points; ++n) {
    TempFolder dir;
    // Written, outside the folder cut, once the body has answered true.
    const std::string answer = "answered-" + std::to_string(n);
    const int code = InChild([&] {
      Platform::DurabilitySeam::SetPowerLossMode(true);
      Platform::DurabilitySeam::SetPowerCutSeed(seed);
      Platform::DurabilitySeam::StopAt("*", n);
      if (!body(dir)) return 1;
      marks.Write(answer, "");
      Platform::DurabilitySeam::Reached("answered");
      return 0;
    });
    if (code == 0) return;
    ASSERT_EQ(code, 137) << "point " << n;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", point " + std::to_string(n));
    check(dir, ::access((marks / answer).c_str(), F_OK) == 0);
  }
  ADD_FAILURE() << "the body never ran through";
}

}  // namespace TestSupport
