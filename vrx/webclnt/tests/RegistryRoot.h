// Test helper: points the registry store of this test process at a folder of
// its own (removed at the end), so settings one test writes cannot reach a
// test running in parallel.
#pragma once

#include <cstdlib>
#include <string>

namespace WebclntTest {

class ScopedRegistryRoot {
 public:
  ScopedRegistryRoot() {
    char pattern[] = "/tmp/webclnt-registry.XXXXXX";
    if (mkdtemp(pattern)) {
      root_ = pattern;
      const char* previous = std::getenv("CALPENO_REGISTRY_ROOT");
      if (previous) previous_ = previous;
      hadPrevious_ = previous != nullptr;
      setenv("CALPENO_REGISTRY_ROOT", root_.c_str(), 1);
    }
  }
  ~ScopedRegistryRoot() {
    if (root_.empty()) return;
    if (hadPrevious_) setenv("CALPENO_REGISTRY_ROOT", previous_.c_str(), 1);
    else unsetenv("CALPENO_REGISTRY_ROOT");
    std::system(("rm -rf '" + root_ + "'").c_str());
  }
  ScopedRegistryRoot(const ScopedRegistryRoot&) = delete;
  ScopedRegistryRoot& operator=(const ScopedRegistryRoot&) = delete;

 private:
  std::string root_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace WebclntTest
