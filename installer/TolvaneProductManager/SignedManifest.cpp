/*
 * Makes manifests by package type, empties them, and joins or splits the slash-separated key made
 * of vendor, product and version.
 */
#include "installer/TolvaneProductManager/SignedManifest.h"

#include <strings.h>

CPMResponse::~CPMResponse() = default;

void CPMResponse::Clear() { createdOn.clear(); }

void CPMSignedManifest::Clear() {
  sources.clear();
  actions.clear();
  vendor.clear();
  product.clear();
  version.clear();
}

std::unique_ptr<CPMSignedManifest> CreateManifestOfKind(const std::string& type) {
  if (::strcasecmp(type.c_str(), "application") == 0) return std::make_unique<CPMApplication>();
  if (::strcasecmp(type.c_str(), "plugin") == 0) return std::make_unique<CPMPlugin>();
  if (::strcasecmp(type.c_str(), "language") == 0) return std::make_unique<CPMLanguage>();
  return nullptr;
}

std::string MakeVersionKey(const std::string& vendor, const std::string& product, const std::string& version) {
  // An empty first or second part would shift the rest when the key is split again: "/p/1/" splits
  // into "p", "1" and "".
  if (vendor.empty() || product.empty()) return std::string();
  return vendor + "/" + product + "/" + version + "/";
}

void SplitVersionKey(const std::string& key, std::string& first, std::string& second, std::string& third) {
  std::string* parts[] = {&first, &second, &third};
  // Emptied before the key is read, so a short key leaves "" behind; the key must therefore not be
  // one of the three outputs.
  for (std::string* part : parts) part->clear();
  size_t filled = 0;
  size_t pos = 0;
  while (filled < 3 && pos < key.size()) {
    // Runs of slashes are skipped, so "v/p//" gives "v", "p" and "".
    const size_t start = key.find_first_not_of('/', pos);
    if (start == std::string::npos) break;
    const size_t end = key.find('/', start);
    *parts[filled++] = key.substr(start, end == std::string::npos ? std::string::npos : end - start);
    pos = end == std::string::npos ? key.size() : end;
  }
}
