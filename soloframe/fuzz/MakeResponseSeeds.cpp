// Writes the seed corpus of the response block fuzz target from the test
// encoders: make_response_seeds <corpus folder>/responseblocks
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#define CALPENO_FUZZ_REPLAY
// Has to precede the include of ResponseBlockFuzz.cpp: it renames the fuzz entry point there, so
// that source can be compiled into a program with its own main.
#define LLVMFuzzerTestOneInput ResponseBlockFuzzOneInput
#include "soloframe/CoeffEngine/testing/ResponseBlockEncoders.h"
#include "soloframe/fuzz/ResponseBlockFuzz.cpp"

using namespace ResponseBlockFuzz;

// Writes 27 files, seed_00 to seed_26: nine coders for each of three block shapes. Each file is
// the header from Head followed by a body that a test encoder made from random values. All values
// come from one generator with a fixed seed, so the files repeat from run to run, but adding or
// moving a write call changes the contents and numbers of the seeds after it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  mkdir(argv[1], 0755);
  std::mt19937 rng(61);
  int index = 0;
  auto write = [&](Coder coder, bool wide, int planes, int rows, int cols, int step, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> input = Head(coder, wide, planes, rows, cols, step);
    input.insert(input.end(), body.begin(), body.end());
    char name[64];
    std::snprintf(name, sizeof name, "/seed_%02d", index++);
    if (FILE* f = std::fopen((std::string(argv[1]) + name).c_str(), "wb")) {
      std::fwrite(input.data(), 1, input.size(), f);
      std::fclose(f);
    }
  };
  struct Shape {
    int rows, cols, planes;
  };
  for (const Shape& s : {Shape{1, 1, 1}, Shape{5, 20, 1}, Shape{8, 8, 3}}) {
    const size_t detail = size_t(s.planes) * s.rows * 3 * s.cols, band = size_t(s.planes) * s.rows * s.cols;
    auto values = [&](size_t n, int bits) {
      std::vector<int32_t> v(n);
      // About a third of the values are forced to zero; the rest span -(1 << bits) to (1 << bits)
      // - 1, so 5 bits give -32..31.
      for (int32_t& x : v) x = rng() % 3 == 0 ? 0 : int32_t(rng() % (2u << bits)) - (1 << bits);
      return v;
    };
    std::vector<int32_t> starts(s.planes, 100);
    // The only values here that can exceed 16 bits: they reach 1048575.
    write(GROUP, true, s.planes, s.rows, s.cols, 1, ResponseEncoders::Group(values(detail, 20), s.rows, s.cols, s.planes, 2));
    write(OLD_GROUP, false, s.planes, s.rows, s.cols, 1,
          ResponseEncoders::Group(values(detail, 12), s.rows, s.cols, s.planes, -1, true));
    write(RAW, true, s.planes, s.rows, s.cols, 1, ResponseEncoders::Raw(values(detail, 14), s.rows, s.cols, s.planes));
    write(PREFIX, false, s.planes, s.rows, s.cols, 1, ResponseEncoders::Prefix(values(detail, 14), s.rows, s.cols, s.planes));
    // The step of 4 goes into the header only; the encoder takes the values as already quantised.
    write(QUANTISED, false, s.planes, s.rows, s.cols, 4, ResponseEncoders::Quantised(values(detail, 6), s.rows, s.cols, s.planes));
    // Residuals share the encoder of the quantised details; the coder in the header tells them
    // apart.
    write(RESIDUAL, true, s.planes, s.rows, s.cols, 1, ResponseEncoders::Quantised(values(detail, 13), s.rows, s.cols, s.planes));
    write(BAND_GROUP, false, s.planes, s.rows, s.cols, 1,
          ResponseEncoders::BandGroup(values(band, 12), s.rows, s.cols, s.planes, starts));
    write(QUANTISED_BAND, true, s.planes, s.rows, s.cols, 3,
          ResponseEncoders::QuantisedBand(values(band, 5), s.rows, s.cols, s.planes, starts));
    write(BAND_RESIDUAL, false, s.planes, s.rows, s.cols, 1, ResponseEncoders::BandResidual(values(band, 9), s.rows, s.cols, s.planes));
  }
  return 0;
}
