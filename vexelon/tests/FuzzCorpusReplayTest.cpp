// Replays the corpora of the decoder fuzz targets: no input may crash or
// escape with anything but a refusal, and the seeds (seed_NN, encoder
// output) must decode.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vexelon/fuzz/CoderFuzzHarness.h"

namespace {

// Lists the paths in a folder in readdir order, which is unsorted. A folder that cannot be opened
// gives an empty list, so callers must check for that themselves.
std::vector<std::string> Files(const std::string& folder) {
  std::vector<std::string> files;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') files.push_back(folder + "/" + entry->d_name);
    closedir(dir);
  }
  return files;
}

TEST(FuzzCorpusReplay, EverySeedDecodes) {
  // The corpora sit beside the tests: <library>/fuzz/corpus.
  std::string corpus = CALPENO_TEST_DATA_DIR;
  // Cuts at the last "/tests/data": "lib/tests/data" becomes "lib/fuzz/corpus".
  corpus = corpus.substr(0, corpus.rfind("/tests/data")) + "/fuzz/corpus";
  for (int which = 0; which < CoderFuzz::DECODER_COUNT; ++which) {
    const std::vector<std::string> seeds = Files(corpus + "/" + CoderFuzz::DecoderName(which));
    // Without this check a missing or empty folder would pass, as the loop below would run no
    // input.
    EXPECT_FALSE(seeds.empty()) << CoderFuzz::DecoderName(which);
    for (const std::string& path : seeds) {
      std::ifstream in(path, std::ios::binary);
      // The extra parentheses keep this from being parsed as a function declaration.
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const bool decoded = CoderFuzz::Run(which, bytes.data(), bytes.size());
      // The slash ties the match to the start of a name, so "old_seed_01" is not held to decoding;
      // such inputs only have to come back from Run.
      if (path.find("/seed_") != std::string::npos) {
        EXPECT_TRUE(decoded) << path;
      }
    }
  }
}

}  // namespace

#include "vexelon/fuzz/DecodeFuzzHarness.h"

namespace {

TEST(FuzzCorpusReplay, EveryWholeDecodeSeedDecodes) {
  std::string corpus = CALPENO_TEST_DATA_DIR;
  // One flat folder here, not one per decoder.
  corpus = corpus.substr(0, corpus.rfind("/tests/data")) + "/fuzz/corpus/whole_decode";
  const std::vector<std::string> inputs = Files(corpus);
  EXPECT_FALSE(inputs.empty());
  for (const std::string& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An unreadable file arrives as zero bytes.
    const bool decoded = DecodeFuzz::Run(bytes.data(), bytes.size());
    if (path.find("/seed_") != std::string::npos) {
      EXPECT_TRUE(decoded) << path;
    }
  }
}

}  // namespace
