// Conversions between the forms of text that meet in the XML library: narrow
// text (bytes in the ANSI code page, Latin-1 on this platform), escaped XML
// character data in UTF-8, and the parser's 16-bit UTF-16 text.
//
// All functions are reentrant. The buffers handed out through auto_ptr are
// arrays and are released with delete[] (ArrayDelete).
#pragma once

#include <ace/SString.h>
#include <xercesc/util/XercesDefs.hpp>

#include "basekit/Base/SmartPtr.h"
#include "xml/XmlExport.h"

class BDateTime;

using XmlCharBuffer = Calpeno::auto_ptr<char, Calpeno::ArrayDelete<char>>;
using XmlWideBuffer = Calpeno::auto_ptr<XMLCh, Calpeno::ArrayDelete<XMLCh>>;

// Escapes text for element content and attribute values and writes bytes from
// 0x80 up as UTF-8 (the byte read as Latin-1). Returns text itself when
// nothing needs escaping (buffer untouched), else buffer's text after buffer
// was set to the escaped form.
//   LF -> "&#xA;", CR -> "&#xD;", '"' -> "&quot;", '&' -> "&amp;",
//   '\'' -> "&apos;", '<' -> "&lt;", '>' -> "&gt;",
//   other control bytes 0x01-0x1F except tab -> ' '.
XML_EXPORT const char* ConvertStringToXmlString(const char* text, ACE_CString& buffer);

// Clears out, then sets it to text with the seven references of the escaping
// above turned back into their characters (one level; any other reference is
// copied as it is).
XML_EXPORT void ConvertXmlStringToString(const char* text, ACE_CString& out);

// out becomes the base64 text of the bytes (foundation's Base64Coder).
XML_EXPORT void ConvertBinToXmlString(const unsigned char* bytes, unsigned length,
                                      ACE_CString& out);
// Decodes base64 text: out receives a new array with the bytes and length
// their number (0 for text the coder cannot decode).
XML_EXPORT void ConvertXmlStringToBin(const ACE_CString& text, XmlCharBuffer& out,
                                      unsigned& length);

// Appends UTF-8 text to out as Latin-1, one byte per character: ASCII as it
// is, U+0080 to U+00FF (two-byte sequences led by C2 or C3) as their byte, and
// every other sequence (a lone lead byte, a stray continuation byte, a
// character above U+00FF) as one byte 0xBF.
XML_EXPORT void ConvertUTF8StringToAnsi(const char* text, ACE_CString& out);

// 16-bit text to narrow text in the ANSI code page; a character the code page
// lacks becomes '?'. A null text gives an empty text.
XML_EXPORT void ConvertWideCharToAnsi(const XMLCh* text, XmlCharBuffer& out);
// The same conversion; kept under its second name for the reading paths that
// use it.
XML_EXPORT void ConvertWideCharToAnci(const XMLCh* text, XmlCharBuffer& out);

// 16-bit text to UTF-8 (an unpaired surrogate becomes U+FFFD).
XML_EXPORT void ConvertWideCharToUTF8(const XMLCh* text, XmlCharBuffer& out);

// UTF-8 text to 16-bit text (invalid UTF-8 bytes become U+FFFD); an empty text
// gives a buffer holding only the terminator.
XML_EXPORT void ConvertUTF8ToWideChar(const ACE_CString& text, XmlWideBuffer& out);

// The XML date-time text of a local date and time, "2009-03-07T14:05:09",
// followed with withZone by the zone's offset from UTC in force at that date
// and time ("+01:00", "-05:00", "+05:30"). An invalid time is taken as
// 00:00:00; an invalid date, or a zone that cannot be read, gives "".
XML_EXPORT ACE_CString LocalTimeToXMLDateTime(BDateTime dateTime, bool withZone);
