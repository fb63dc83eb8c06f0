// The base64 pair of the string conversions.
#include "xml/Base/XmlStringConversion.h"


#include "basekit/Base/Text/Base64Coder.h"

// Each call makes its own coder, so none is shared between callers.
void ConvertBinToXmlString(const unsigned char* bytes, unsigned length, ACE_CString& out) {
  Base64Coder coder;
  coder.Encode(out, bytes, length);
}

// Decode sets length through its last argument, and out takes over the array it returns.
void ConvertXmlStringToBin(const ACE_CString& text, XmlCharBuffer& out, unsigned& length) {
  Base64Coder coder;
  out = coder.Decode(text.c_str(), static_cast<unsigned>(text.length()), length);
}

