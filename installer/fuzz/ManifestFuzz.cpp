// Fuzz target of the manifest and upgrade-rule readers, from memory. The
// first byte chooses the reader (even: manifest, odd: upgrade rules), the
// rest is the document. Invariants: no crash or undefined behaviour; a failed
// manifest read hands out nothing; a read manifest has a signature, reads the
// same again, and a plug-in's per-user launch path stays in its version's
// folder; upgrade rules are only ever appended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "installer/TolvaneProductManager/ManifestReader.h"
#include "installer/TolvaneProductManager/PackagePaths.h"

namespace {

void CheckLaunchPath(const CPMPlugin& plugin) {
  const std::string path = GetPluginLaunchPath(plugin);
  const ManifestSource* source = FindSourceForPlatform(plugin);
  if (path.empty() || !source || source->executionlevel != "LUA") return;
  const std::string folder = GetWorkFolder() + MakeVersionKey(plugin.vendor, plugin.product, plugin.version);
  if (path.compare(0, folder.size(), folder) != 0 || path.find("/../") != std::string::npos) std::abort();
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) {
    std::vector<UpgradeRule> rules(1);
    rules[0].minversion = "kept";
    ReadUpgradeRules(text, rules);
    if (rules.empty() || rules[0].minversion != "kept") std::abort();
    return 0;
  }
  std::unique_ptr<CPMSignedManifest> manifest = std::make_unique<CPMLanguage>();
  const Platform::HRESULT result = ReadSignedManifestFromText(text, manifest);
  if (result != ManifestResult::kOk) {
    if (manifest) std::abort();
    return 0;
  }
  if (!manifest || manifest->signature.empty()) std::abort();
  std::unique_ptr<CPMSignedManifest> again;
  if (ReadSignedManifestFromText(text, again) != ManifestResult::kOk || again->kind != manifest->kind ||
      again->packageXml != manifest->packageXml || again->dependencies.size() != manifest->dependencies.size())
    std::abort();
  if (manifest->kind == Plugin) CheckLaunchPath(static_cast<const CPMPlugin&>(*manifest));
  return 0;
}
