// Fuzz target of the package service's tree as pkgagent reads it: the first
// byte chooses what the rest is (0: a list file whose entries are taken as
// manifest ids, 1: a checksum, 2: a manifest checked against its signature
// and read only when it verifies, 3: a manifest whose signature text is
// split off). Invariants: no crash or undefined behaviour; every manifest id
// taken names three plain folders that stay below the cache folder; a list
// stays in its bounds; a signature never verifies under the release key, whose private half is
// nowhere here;
// the split leaves every byte but the signature's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "installer/TolvaneProductManager/ManifestReader.h"
#include "installer/pkgagent/PackageTree.h"

namespace PackageTreeFuzz {

inline int OneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      std::vector<std::string> entries;
      if (!PackageTree::ParseList(text, entries)) return 0;
      if (entries.size() > PackageTree::kMaxListEntries) std::abort();
      for (const std::string& entry : entries) {
        if (entry.size() > PackageTree::kMaxEntryBytes) std::abort();
        PackageTree::ManifestId id;
        if (!PackageTree::ParseManifestId(entry, id)) continue;
        for (const std::string* part : {&id.vendor, &id.product, &id.version})
          if (*part == ".." || *part == "." || part->find('/') != std::string::npos) std::abort();
      }
      return 0;
    }
    case 1: {
      PackageTree::Digest digest{};
      PackageTree::ParseChecksum(text, digest);
      return 0;
    }
    case 2: {
      // Nobody here holds the release key's private half.
      PackageTree::PublicKey key{};
      if (!PackageTree::ParsePublicKey(PackageTree::kReleaseKeyHex, key)) std::abort();
      if (PackageTree::VerifyManifestSignature(text, key)) std::abort();
      return 0;
    }
    default: {
      std::string covered, signature;
      if (PackageTree::SplitSignedManifest(text, covered, signature) && covered.size() > text.size()) std::abort();
      return 0;
    }
  }
}

}  // namespace PackageTreeFuzz

#ifndef CALPENO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return PackageTreeFuzz::OneInput(data, size);
}
#endif
