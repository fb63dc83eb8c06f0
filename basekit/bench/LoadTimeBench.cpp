// Time from starting a program to its end, for a program that links basekit
// and for two that do not (/bin/true, an empty C++ main). Loading basekit
// must cost no slow work: the difference stays far below 50 ms.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace {

double MeanMilliseconds(const std::string& program, int runs) {
  Platform::ProcessSpec spec;
  spec.argv = {program};
  spec.timeoutMs = 10000;
  double total = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const Platform::ProcessResult r = Platform::RunProgram(spec);
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!r.Succeeded()) {
      std::fprintf(stderr, "%s failed (%d)\n", program.c_str(), r.Status());
      return -1;
    }
  }
  return total / runs;
}

}  // namespace

int main() {
  const int runs = 50;
  const struct {
    const char* name;
    const char* program;
  } programs[] = {{"/bin/true", "/bin/true"},
                  {"empty C++ main", CALPENO_PLAIN_PROBE},
                  {"main linking basekit", CALPENO_LOAD_PROBE}};
  std::printf("%-24s %12s\n", "program", "ms to exit");
  for (const auto& p : programs) std::printf("%-24s %12.2f\n", p.name, MeanMilliseconds(p.program, runs));
  return 0;
}
