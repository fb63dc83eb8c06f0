// A text scrambler: each byte is XORed with a byte of a fixed built-in table,
// chosen by the running sum of the scrambled bytes.
//
// This is obfuscation, not encryption: the table is in the library for anyone
// to read, and the scrambled text is trivially reversed. Never use it for
// passwords, keys or any other secret.
#pragma once

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT CalpenoCrypt {
 public:
  // destination receives as many bytes as source (NUL-terminated) and a NUL;
  // a scrambled byte may be 0, which cuts the text short on Decrypt.
  static void Encrypt(const char* source, char* destination);
  static void Decrypt(const char* source, char* destination);
};
