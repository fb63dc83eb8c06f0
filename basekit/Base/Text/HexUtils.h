// Hexadecimal conversions and a hex dump for logs.
#pragma once

#include <ace/SString.h>

#include "basekit/BasekitExport.h"

namespace Calpeno {

// '0'-'9', 'A'-'F' for 0-15; NUL for anything larger.
BASEKIT_EXPORT char BinToHex(unsigned char nibble);
// 0-15 for a hexadecimal digit of either case; 255 for any other character.
BASEKIT_EXPORT unsigned char HexToBin(char c);
// Two upper-case digits per byte, high nibble first, into output (2 * length
// bytes, plus a NUL when terminate). Returns output; writes nothing when a
// pointer is null.
BASEKIT_EXPORT char* BinBufToHexStr(const unsigned char* bytes, unsigned length, char* output,
                                    bool terminate);
// Each pair of characters becomes one byte (length / 2 bytes into output);
// an odd length writes nothing. Invalid digits are not reported.
BASEKIT_EXPORT void HexStrToBinBuf(const char* hex, unsigned length, unsigned char* output);
// Appends "XX " per byte, a line feed after every bytesPerLine bytes (0 acts
// as 1) and after a last line that is not full.
BASEKIT_EXPORT void AsciiHexDumpToString(const unsigned char* bytes, unsigned length,
                                         unsigned bytesPerLine, ACE_CString& output);

}  // namespace Calpeno
