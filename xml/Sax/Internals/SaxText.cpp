/*
 * Turns parser text into an owned string and frees the converter's buffer.
 */
#include "xml/Sax/Internals/SaxText.h"

#include <memory>

#include "xml/Base/XmlConversion.h"

ACE_CString SaxNarrow(const XMLCh* text) {
  std::unique_ptr<char[]> narrow(ConvertWideCharToOem(text));
  return ACE_CString(narrow ? narrow.get() : "");
}
