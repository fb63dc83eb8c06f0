// Percent-encoding of one part of a URL (a path segment or a query value):
// the unreserved characters A-Z a-z 0-9 - . _ ~ stay as they are, every
// other byte becomes %XX in upper-case hex, so "/", "?", "&", "=", "#", "%"
// and non-ASCII bytes travel inside the part instead of splitting the URL.
#pragma once

#include <string>

#include "basekit/BasekitExport.h"

namespace Calpeno {

BASEKIT_EXPORT std::string PercentEncode(const std::string& part);

}  // namespace Calpeno
