#include "basekit/Base/Text/Internals/WildcardRegex.h"

#include <boost/regex.hpp>

#include <exception>

int BasekitRegexMatch(const std::string& text, const std::string& expression) {
  try {
    const boost::regex re(expression);
    return boost::regex_match(text, re) ? 1 : 0;
  } catch (const std::exception&) {
    // An invalid expression (regex_error) or one too complex to match
    // (runtime_error from the engine's own limits).
    return -1;
  }
}
