// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) for binary values
// of the study document.
//
// The decoder is lenient the way stored documents need: blanks, control
// characters and bytes 0x80-0xFE are skipped, byte 0xFF ends the text, and
// the first padded group ends the data. Anything else outside the alphabet,
// or a text that stops inside a group, decodes to 0 bytes.
#pragma once

#include <ace/SString.h>

#include "basekit/Base/SmartPtr.h"
#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT Base64Coder {
 public:
  Base64Coder() {}
  ~Base64Coder() {}

  // output becomes the Base64 text of the bytes.
  void Encode(ACE_CString& output, const unsigned char* bytes, unsigned length);
  // A new array of length bytes holding the decoded bytes (always returned);
  // decodedLength is their number, 0 for a malformed text.
  Calpeno::auto_ptr<char, Calpeno::ArrayDelete<char>> Decode(const char* text, unsigned length,
                                                             unsigned& decodedLength);
};
