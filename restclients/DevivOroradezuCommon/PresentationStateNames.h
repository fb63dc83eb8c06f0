// The names of a study's presentation states, in the order added.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/CommonExport.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

class DEVIV_COMMON_EXPORT PresentationStateNames {
 public:
  PresentationStateNames() = default;
  PresentationStateNames(const PresentationStateNames&) = default;
  PresentationStateNames& operator=(const PresentationStateNames&) = default;
  virtual ~PresentationStateNames();

  void AddPresentationStateName(const std::string& name) { names_.push_back(name); }
  const std::vector<std::string>& GetPresentationStateNames() const { return names_; }

 private:
  std::vector<std::string> names_;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
