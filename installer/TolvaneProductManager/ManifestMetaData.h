// The metadata of a list of packages as the package-manager service answers
// it (six lists of equal length, entry i of each describing one package),
// and the data of the client's progress event. The product catalogue names
// the first CProductManager::tagManifestMetaData.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct tagManifestMetaData {
  std::vector<std::string> manifestIds;
  std::vector<std::string> types;  // "application", "plugin" or "language"
  std::vector<std::string> vendors;
  std::vector<std::string> products;
  std::vector<std::string> versions;
  std::vector<std::string> upgradeRules;  // an upgrade-rule document, or ""
};

struct ProgressInfo {
  int32_t step = 0;
  int32_t percent = 0;  // 0 to 100
  std::string manifestId;
};
