/*
 * Converts between bytes and hexadecimal digits, with BinToHex and HexToBin doing the work for a
 * single digit. The two buffer functions take no output size, so the caller must provide enough
 * room.
 */
#include "basekit/Base/Text/HexUtils.h"

#include <string>

namespace Calpeno {

char BinToHex(unsigned char nibble) { return nibble < 16 ? "0123456789ABCDEF"[nibble] : '\0'; }

unsigned char HexToBin(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 255;
}

char* BinBufToHexStr(const unsigned char* bytes, unsigned length, char* output, bool terminate) {
  if (!bytes || !output) return output;
  char* p = output;
  for (unsigned i = 0; i < length; ++i) {
    *p++ = BinToHex(bytes[i] >> 4);
    *p++ = BinToHex(bytes[i] & 15);
  }
  if (terminate) *p = '\0';
  return output;
}

void HexStrToBinBuf(const char* hex, unsigned length, unsigned char* output) {
  if (!hex || !output || length % 2 != 0) return;
  // The first digit is the high half: "1F" gives 1 * 16 + 15 = 31.
  for (unsigned i = 0; i < length; i += 2)
    output[i / 2] = static_cast<unsigned char>(HexToBin(hex[i]) * 16 + HexToBin(hex[i + 1]));
}

void AsciiHexDumpToString(const unsigned char* bytes, unsigned length, unsigned bytesPerLine,
                          ACE_CString& output) {
  if (!bytes || length == 0) return;
  // A zero would make the remainder operations below divide by zero.
  if (bytesPerLine == 0) bytesPerLine = 1;
  std::string dump;
  for (unsigned i = 0; i < length; ++i) {
    dump += BinToHex(bytes[i] >> 4);
    dump += BinToHex(bytes[i] & 15);
    dump += ' ';
    if ((i + 1) % bytesPerLine == 0) dump += '\n';
  }
  // The loop has already ended full lines: 5 bytes at 4 per line leave 5 % 4 = 1, so the last line
  // is closed here.
  if (length % bytesPerLine != 0) dump += '\n';
  output += dump.c_str();  // the dump holds no NUL
}

}  // namespace Calpeno
