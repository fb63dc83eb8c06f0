/*
 * Puts C strings onto a byte stream, measured with strlen, so null is not accepted.
 */
#include "xml/Base/OutputStreamText.h"


#include <cstring>

#include "basekit/iostreams/OutputStream.h"

OutputStream& operator<<(OutputStream& out, const char* text) {
  out.WriteBytes(text, static_cast<unsigned long>(std::strlen(text)));
  return out;
}

