// The memory limits every fuzz target runs under unless its command line
// sets its own. calpeno_fuzz_target() links this file into every target, so
// no target's harness sets limits of its own or forgets to.
//
// The allocation limit is the one that finds faults: a single allocation
// bigger than the input could justify (a count or length believed from the
// bytes) stops the run. The limit on the whole process is libFuzzer's own
// default: a campaign keeps its growing corpus in memory (a quarter of a
// gigabyte after four minutes of the pixel responses' target), and a
// campaign is to stop on a fault of the product, not on its corpus.
#include <cstring>
#include <vector>

// libFuzzer calls this before it reads its flags.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char mallocLimit[] = "-malloc_limit_mb=64";
  static char rssLimit[] = "-rss_limit_mb=2048";
  bool hasMalloc = false, hasRss = false;
  for (int i = 0; i < *argc; ++i) {
    hasMalloc = hasMalloc || std::strncmp((*argv)[i], "-malloc_limit_mb=", 17) == 0;
    hasRss = hasRss || std::strncmp((*argv)[i], "-rss_limit_mb=", 14) == 0;
  }
  args.assign(*argv, *argv + *argc);
  if (!hasMalloc) args.push_back(mallocLimit);
  if (!hasRss) args.push_back(rssLimit);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}
