// Test helper shared by the libraries' suites: reads a fuzz target's seed
// corpus (<library>/fuzz/corpus/<name>, found from the suite's
// CALPENO_TEST_DATA_DIR) and replays it, with a bounded number of
// deterministic mutations of each seed, as an ordinary test.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace TestSupport {

struct CorpusEntry {
  std::string path;
  std::string bytes;
};

// The files of one corpus, sorted by name so replays are repeatable.
inline std::vector<CorpusEntry> ReadCorpus(const std::string& name) {
  std::string base = CALPENO_TEST_DATA_DIR;  // <library>/tests/data
  base = base.substr(0, base.rfind("/tests/data"));
  const std::string folder = base + "/fuzz/corpus/" + name;
  std::vector<CorpusEntry> entries;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      CorpusEntry e;
      e.path = folder + "/" + entry->d_name;
      std::ifstream in(e.path, std::ios::binary);
      e.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      entries.push_back(std::move(e));
    }
    closedir(dir);
  }
  std::sort(entries.begin(), entries.end(),
            [](const CorpusEntry& a, const CorpusEntry& b) { return a.path < b.path; });
  return entries;
}

// Feeds every seed, then `rounds` mutations of it (1 to 4 edits each: a byte
// changed, bytes dropped, a byte inserted — drawn from `alphabet` when one is
// given — or a slice repeated), to `target`. The first byte of a seed is
// never touched, since targets use it to choose what to run.
inline void ReplayWithMutations(const std::vector<CorpusEntry>& seeds,
                                const std::function<void(const uint8_t*, size_t)>& target,
                                int rounds, uint32_t randomSeed = 12345,
                                const std::string& alphabet = std::string()) {
  std::mt19937 gen(randomSeed);
  for (const CorpusEntry& seed : seeds) {
    target(reinterpret_cast<const uint8_t*>(seed.bytes.data()), seed.bytes.size());
    for (int round = 0; round < rounds; ++round) {
      std::string m = seed.bytes;
      const int edits = 1 + gen() % 4;
      for (int e = 0; e < edits && m.size() > 1; ++e) {
        const size_t at = 1 + gen() % (m.size() - 1);
        switch (gen() % 4) {
          case 0: m[at] = static_cast<char>(gen()); break;
          case 1: m.erase(at, 1 + gen() % 8); break;
          case 2:
            m.insert(at, 1, alphabet.empty() ? static_cast<char>(gen()) : alphabet[gen() % alphabet.size()]);
            break;
          default: m.insert(at, m.substr(at, gen() % 40)); break;
        }
      }
      target(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    }
  }
}

}  // namespace TestSupport
