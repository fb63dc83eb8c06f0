// The representation rules most study-authority resources share: a class's
// own media type (the class type) and "application/octet-stream" are the two
// it writes and reads, the class type first. Comparison is exact, letter case
// included.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {
namespace Internals {

inline bool IsOneOf(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// True when `representation` is the class type or the octet-stream type.
inline bool IsClassRepresentation(const std::string& classType, const std::string& representation) {
  return representation == classType || representation == Common::RepresentationConstants::OctetStream;
}

// The class's own order decides, not the order of the offered list.
inline std::string PreferredClassRepresentation(const std::string& classType, const std::vector<std::string>& offered) {
  if (IsOneOf(offered, classType)) return classType;
  if (IsOneOf(offered, Common::RepresentationConstants::OctetStream))
    return Common::RepresentationConstants::OctetStream;
  return std::string();
}

// Appends; the list is not cleared.
inline void AppendClassRepresentations(const std::string& classType, std::vector<std::string>& out) {
  out.push_back(classType);
  out.push_back(Common::RepresentationConstants::OctetStream);
}

}  // namespace Internals
}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
