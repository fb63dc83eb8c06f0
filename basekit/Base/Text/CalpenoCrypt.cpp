/*
 * Scrambles NUL-terminated text and restores it by XOR with table bytes. Encrypt sums its output
 * and Decrypt its input, so both add up the same scrambled bytes and pick the same table position
 * at each step.
 */
#include "basekit/Base/Text/CalpenoCrypt.h"

#include <cstddef>

namespace {

const unsigned char kTable[] = {0x5A, 0x13, 0xC7, 0x2E, 0x91, 0x4B, 0xE8, 0x36, 0x7D, 0xA2, 0x09,
                                0xF4, 0x68, 0xBD, 0x21, 0x8C, 0x57, 0xD9, 0x3F, 0xA6, 0x1C, 0x72,
                                0xEB, 0x45, 0x98, 0x0E, 0xC3, 0x6A, 0xB1, 0x24, 0xFD, 0x83};
const size_t kTableLength = sizeof kTable;

}  // namespace

void CalpenoCrypt::Encrypt(const char* source, char* destination) {
  if (!source || !destination) return;
  unsigned sum = 0;
  size_t i = 0;
  for (; source[i]; ++i) {
    const unsigned char out =
        static_cast<unsigned char>(source[i]) ^ kTable[sum % kTableLength];
    destination[i] = static_cast<char>(out);
    sum += out;
  }
  destination[i] = '\0';
}

void CalpenoCrypt::Decrypt(const char* source, char* destination) {
  if (!source || !destination) return;
  unsigned sum = 0;
  size_t i = 0;
  for (; source[i]; ++i) {
    // Read before destination is written, so the sum stays right when both pointers name the same
    // buffer.
    const unsigned char in = static_cast<unsigned char>(source[i]);
    destination[i] = static_cast<char>(in ^ kTable[sum % kTableLength]);
    sum += in;
  }
  destination[i] = '\0';
}
