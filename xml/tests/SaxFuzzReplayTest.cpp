// Replays the SAX fuzz target's seed corpus, plus deterministic mutations of
// each seed, as an ordinary test.
#include <ace/Log_Msg.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#define LLVMFuzzerTestOneInput SaxFuzzTestOneInput
#include "xml/fuzz/SaxFuzz.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

std::vector<std::string> SaxSeeds() {
  std::string base = CALPENO_TEST_DATA_DIR;  // <library>/tests/data
  base = base.substr(0, base.rfind("/tests/data"));
  const std::string dir = base + "/fuzz/corpus/sax";
  std::vector<std::string> seeds;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
      seeds.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    closedir(d);
  }
  return seeds;
}

TEST(SaxFuzzReplay, SeedsAndMutations) {
  const std::vector<std::string> seeds = SaxSeeds();
  ASSERT_GE(seeds.size(), 3u);
  ACE_Log_Msg::instance()->clr_flags(ACE_Log_Msg::STDERR);  // parse failures are expected
  std::mt19937 gen(4711);
  for (const std::string& seed : seeds) {
    SaxFuzzTestOneInput(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
    for (int round = 0; round < 200; ++round) {
      std::string m = seed;
      const int edits = 1 + gen() % 4;
      for (int e = 0; e < edits && m.size() > 1; ++e) {
        const size_t at = 1 + gen() % (m.size() - 1);
        switch (gen() % 4) {
          case 0: m[at] = static_cast<char>(gen()); break;
          case 1: m.erase(at, 1 + gen() % 8); break;
          case 2: m.insert(at, 1, "<>/=\"&;v"[gen() % 8]); break;
          default: m.insert(at, m.substr(at, gen() % 40)); break;
        }
      }
      SaxFuzzTestOneInput(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    }
  }
}

}  // namespace
