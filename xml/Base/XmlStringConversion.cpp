/*
 * Escapes and unescapes XML text and converts between narrow, UTF-8 and UTF-16 text. Results are
 * built in a std::string and then copied into the caller's ACE_CString or, through
 * NewTerminatedCopy, into a new array that the caller's buffer owns. The code page and UTF-16 work
 * is left to the platform functions. Nothing is kept between calls; the only shared data is a
 * constant table.
 */
#include "xml/Base/XmlStringConversion.h"

#include <cstring>
#include <string>

#include "platform/CodePage.h"

namespace {

// Tab (0x09) and DEL (0x7F) pass unescaped; 0x00 is left out because it ends the text.
bool NeedsEscaping(unsigned char byte) {
  return (byte >= 0x01 && byte <= 0x08) || (byte >= 0x0A && byte <= 0x1F) || byte == '"' ||
         byte == '&' || byte == '\'' || byte == '<' || byte == '>' || byte >= 0x80;
}

void AppendEscaped(std::string& out, unsigned char byte) {
  switch (byte) {
    case 0x0A: out += "&#xA;"; return;
    case 0x0D: out += "&#xD;"; return;
    case '"': out += "&quot;"; return;
    case '&': out += "&amp;"; return;
    case '\'': out += "&apos;"; return;
    case '<': out += "&lt;"; return;
    case '>': out += "&gt;"; return;
    default: break;
  }
  if (byte >= 0x80) {
    // Two-byte UTF-8 for a Latin-1 byte: 0xE9 gives 0xC0 + 3 = 0xC3, then 0x80 + 0x29 = 0xA9.
    out += static_cast<char>(0xC0 + (byte >> 6));
    out += static_cast<char>(0x80 + (byte & 0x3F));
  } else {
    out += ' ';
  }
}

struct Reference {
  const char* text;
  char character;
};
const Reference References[] = {{"&lt;", '<'},    {"&#xA;", '\n'},  {"&gt;", '>'},  {"&amp;", '&'},
                                {"&#xD;", '\r'},  {"&apos;", '\''}, {"&quot;", '"'}};

// Copies the terminator too, so an empty text still gives an array of one element. The size is
// scaled because memcpy counts bytes.
template <class Char>
Char* NewTerminatedCopy(const std::basic_string<Char>& text) {
  Char* buffer = new Char[text.size() + 1];
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(Char));
  return buffer;
}

}  // namespace

// The result may point into text or into buffer, so the caller must keep both alive and unchanged
// while using it.
const char* ConvertStringToXmlString(const char* text, ACE_CString& buffer) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (bytes[i] && !NeedsEscaping(bytes[i])) ++i;
  if (!bytes[i]) return text;
  std::string out(text, i);
  // The longest replacements, "&quot;" and "&apos;", have six characters, so out does not need to
  // grow again.
  out.reserve(6 * std::strlen(text) + 1);
  for (; bytes[i]; ++i) {
    if (NeedsEscaping(bytes[i]))
      AppendEscaped(out, bytes[i]);
    else
      out += static_cast<char>(bytes[i]);
  }
  // The true makes ACE_CString copy the bytes; otherwise it would keep a pointer into out, which
  // ends with this function.
  buffer.set(out.data(), out.size(), true);
  return buffer.c_str();
}

void ConvertXmlStringToString(const char* text, ACE_CString& out) {
  std::string result;
  const std::size_t length = std::strlen(text);
  std::size_t p = 0;
  while (p < length) {
    const char* amp = std::strchr(text + p, '&');
    if (!amp) {
      result.append(text + p, length - p);
      break;
    }
    const std::size_t start = amp - text;
    result.append(text + p, start - p);
    const char* semicolon = std::strchr(amp, ';');
    // The span runs through the ';', or to the end of the text if there is none.
    const std::size_t end = semicolon ? semicolon - text + 1 : length;
    const std::size_t spanLength = end - start;
    bool replaced = false;
    for (const Reference& ref : References) {
      if (std::strlen(ref.text) == spanLength && std::memcmp(ref.text, amp, spanLength) == 0) {
        result += ref.character;
        replaced = true;
        break;
      }
    }
    if (!replaced) result.append(amp, spanLength);
    // Going on behind the span keeps the decoding to one level: "&amp;lt;" yields '&', then "lt;"
    // is copied, giving "&lt;".
    p = end;
  }
  out.set(result.data(), result.size(), true);
}

void ConvertUTF8StringToAnsi(const char* text, ACE_CString& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::string result;
  std::size_t i = 0;
  while (bytes[i]) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      result += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Takes in the lead byte and each continuation byte after it, so 0xE2 0x82 0xAC gives a single
    // 0xBF. The NUL test keeps a cut-off sequence from running past the end.
    std::size_t count = 1;
    while (bytes[i + count] && (bytes[i + count] & 0xC0) == 0x80) ++count;
    // lead & 1 tells C3 from C2: 0xC3 0xA9 gives 64 + 0xA9 = 0xE9, while after C2 the second byte
    // is already the result.
    if (count == 2 && (lead == 0xC2 || lead == 0xC3))
      result += static_cast<char>(64 * (lead & 1) + bytes[i + 1]);
    else
      result += static_cast<char>(0xBF);
    i += count;
  }
  out += ACE_CString(result.data(), result.size());
}

void ConvertWideCharToAnsi(const XMLCh* text, XmlCharBuffer& out) {
  const std::string narrow =
      Platform::Utf16ToNarrow(text, Platform::Utf16Length(text), Platform::CodePageAnsi);
  out.reset(NewTerminatedCopy(narrow));
}

void ConvertWideCharToAnci(const XMLCh* text, XmlCharBuffer& out) {
  ConvertWideCharToAnsi(text, out);
}

void ConvertWideCharToUTF8(const XMLCh* text, XmlCharBuffer& out) {
  out.reset(NewTerminatedCopy(Platform::Utf16ToUtf8(text, Platform::Utf16Length(text))));
}

void ConvertUTF8ToWideChar(const ACE_CString& text, XmlWideBuffer& out) {
  out.reset(NewTerminatedCopy(Platform::Utf8ToUtf16(text.c_str(), text.length())));
}
