/*
 * Encodes a string byte by byte, so a multi-byte UTF-8 character becomes several %XX groups.
 */
#include "basekit/Base/Text/PercentEncoding.h"

namespace Calpeno {

std::string PercentEncode(const std::string& part) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(part.size());
  // Unsigned, so the indexes into hex stay within 0 to 15: byte 0xE9 gives 14 and 9, "%E9".
  for (const unsigned char c : part) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace Calpeno
