/*
 * Turns bytes into Base64 text and back. Encode takes three bytes at a time and writes four
 * characters; Decode collects four significant characters and writes up to three bytes. Decode
 * reports success only through decodedLength, which is set at the very end, so every early return
 * leaves it at 0 even if the array already holds some bytes.
 */
#include "basekit/Base/Text/Base64Coder.h"

#include <string>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for the alphabet, 64 for "=", -1 otherwise.
int Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 64;
  return -1;
}

}  // namespace

void Base64Coder::Encode(ACE_CString& output, const unsigned char* bytes, unsigned length) {
  std::string text;
  if (bytes && length) {
    // Rounds up to whole groups: 4 bytes need 4 * (6 / 3) = 8 characters.
    text.reserve(4 * ((static_cast<size_t>(length) + 2) / 3));
    unsigned i = 0;
    for (; i + 2 < length; i += 3) {
      // Three bytes form one 24-bit number that is read back in 6-bit steps: "Man" is 0x4D616E,
      // giving 19, 22, 5 and 46, or "TWFu".
      const unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
      text += kAlphabet[v >> 18];
      text += kAlphabet[(v >> 12) & 63];
      text += kAlphabet[(v >> 6) & 63];
      text += kAlphabet[v & 63];
    }
    // One byte is left over. Its 8 bits fill two characters, the second padded with zero bits: "M"
    // becomes "TQ==".
    if (length - i == 1) {
      const unsigned v = bytes[i] << 16;
      text += kAlphabet[v >> 18];
      text += kAlphabet[(v >> 12) & 63];
      text += "==";
    } else if (length - i == 2) {
      // Two bytes give 16 bits and so three characters: "Ma" becomes "TWE=".
      const unsigned v = bytes[i] << 16 | bytes[i + 1] << 8;
      text += kAlphabet[v >> 18];
      text += kAlphabet[(v >> 12) & 63];
      text += kAlphabet[(v >> 6) & 63];
      text += '=';
    }
  }
  output = ACE_CString(text.c_str(), text.size());
}

Calpeno::auto_ptr<char, Calpeno::ArrayDelete<char>> Base64Coder::Decode(const char* text,
                                                                        unsigned length,
                                                                        unsigned& decodedLength) {
  decodedLength = 0;
  // At least one element is allocated, so the caller receives an array for an empty text too.
  Calpeno::auto_ptr<char, Calpeno::ArrayDelete<char>> out(new char[length ? length : 1]);
  if (!text) return out;
  unsigned position = 0;
  unsigned produced = 0;
  for (;;) {
    int group[4];
    bool pad[4] = {false, false, false, false};
    int have = 0;
    while (have < 4) {
      if (position >= length) break;
      const unsigned char c = static_cast<unsigned char>(text[position]);
      if (c == 0xFF) {
        position = length;  // ends the text
        break;
      }
      ++position;
      if (c <= 32 || (c >= 0x80 && c <= 0xFE)) continue;
      const int v = Value(c);
      if (v < 0) return out;  // malformed: length stays 0
      pad[have] = v == 64;
      // Padding enters the arithmetic as 0; pad remembers that it was not an "A".
      group[have++] = v == 64 ? 0 : v;
    }
    if (have == 0) break;  // the end at a group boundary
    if (have < 4) return out;  // the end inside a group
    // Reverses the 6-bit split: 19, 22, 5, 46 give 19 * 4 + 1 = 77, 6 * 16 + 1 = 97 and 1 * 64 +
    // 46 = 110, which is "Man".
    const unsigned char bytes[3] = {
        static_cast<unsigned char>(group[0] * 4 + group[1] / 16),
        static_cast<unsigned char>((group[1] % 16) * 16 + group[2] / 4),
        static_cast<unsigned char>((group[2] % 4) * 64 + group[3])};
    // pad[2] must be tested first, because "TQ==" sets both flags and holds one byte, while "TWE="
    // sets only pad[3] and holds two.
    const int count = pad[2] ? 1 : pad[3] ? 2 : 3;
    for (int i = 0; i < count; ++i) {
      if (produced >= length) return out;
      out.get()[produced++] = static_cast<char>(bytes[i]);
    }
    if (count < 3) break;  // a padded group ends the data
  }
  decodedLength = produced;
  return out;
}
