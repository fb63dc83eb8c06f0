// Reading the parts of a REST answer that come from the server as text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/RestToolkit/RestExport.h"
#include "transport/RozadUvazirAderuvedu/Streaming/IStream.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {
namespace Internals {

// The largest 415 body read for its list of representations.
constexpr int64_t MaxRepresentationListBytes = 1 << 20;

// The list of an "unsupported media type" answer: after the first ':', each
// piece closed by ',' (non-empty pieces, as they stand); text after the last
// ',' is not an entry. False without a body, for a body larger than
// MaxRepresentationListBytes, or when fewer bytes than its length arrive;
// true with nothing added when there is no ':'.
REST_TOOLKIT_EXPORT bool ParseSupportedRepresentations(RozadUvazirAderuvedu::Streaming::IStream* body,
                                                       std::vector<std::string>& representations);

// A Last-Modified value in Unix time: a decimal number (leading blanks and a
// sign allowed, up to the first other character) or an HTTP date (IMF
// fixdate, RFC 850 or asctime form, GMT); 0 when it is neither.
REST_TOOLKIT_EXPORT int64_t ReadLastModified(const std::string& text);

}  // namespace Internals
}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
