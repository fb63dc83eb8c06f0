/*
 * Checks text and buffer coders against fixed vectors, an outside tool and their own inverses. Two
 * helpers wrap the Base64 calls so that tests can compare std::string values; the hex,
 * strided-copy and scrambling tests work directly on local buffers. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "basekit/Base/Text/Base64Coder.h"
#include "basekit/Base/Text/CalpenoCrypt.h"
#include "basekit/Base/Text/HexUtils.h"
#include "basekit/Base/ImageEncoder.h"
#include "platform/testing/TestKit.h"

namespace {

std::string Encode(const std::string& bytes) {
  // Starting from non-empty text proves that Encode replaces what the string held; appending would
  // fail the comparisons.
  ACE_CString out("previous");
  Base64Coder().Encode(out, reinterpret_cast<const unsigned char*>(bytes.data()),
                       static_cast<unsigned>(bytes.size()));
  return std::string(out.c_str(), out.length());
}

std::string Decode(const std::string& text) {
  // The odd start value shows that Decode sets the length itself, 0 included; the pointer must be
  // non-null even for empty output.
  unsigned length = 99;
  auto bytes = Base64Coder().Decode(text.data(), static_cast<unsigned>(text.size()), length);
  EXPECT_NE(bytes.get(), nullptr);
  return std::string(bytes.get(), length);
}

TEST(Base64Coder, Rfc4648Vectors) {
  const struct {
    const char* plain;
    const char* coded;
  } vectors[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
                 {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},   {"a", "YQ=="},
                 {"ab", "YWI="}};
  for (const auto& v : vectors) {
    EXPECT_EQ(Encode(v.plain), v.coded) << v.plain;
    EXPECT_EQ(Decode(v.coded), v.plain) << v.coded;
  }
}

TEST(Base64Coder, LenientDecoding) {
  // Skipped characters do not count towards a group of four: "YW*j" leaves three and yields
  // nothing, and "YWJjY" loses even its complete first group. Padding ends the input, as does byte
  // 0xFF, while 0x80, 0xFE and NUL are skipped.
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"YW Jj\r\n", "abc"},
      {"YWJ", ""},
      {"YW*j", ""},
      {"YQ==YWJj", "a"},
      {"YWJjYQ==\n", "abca"},
      {"\x80YW\xFEJj", "abc"},
      {"YWJj\xFFYWJj", "abc"},
      {std::string("YW\0Jj", 5), "abc"},
      {"YWJjY", ""},
      {"Y===", std::string("\x60", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
}

// coreutils base64 agrees for every length class, binary bytes included.
TEST(Base64Coder, AgreesWithCoreutils) {
  const TestSupport::TempFolder dir;
  std::mt19937 gen(9);
  // The sizes leave remainders 1, 2, 0, 1 and 2 on division by 3, so both padding forms and the
  // unpadded one occur.
  for (size_t size : {1u, 2u, 3u, 100u, 4097u}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    const std::string file = dir / "data";
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before base64 reads it.
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string reference = TestSupport::OutputOf({"base64", "-w0", file});
    EXPECT_EQ(Encode(bytes), reference) << size;
    EXPECT_EQ(Decode(TestSupport::OutputOf({"base64", file})), bytes) << size;  // wrapped lines
  }
}

TEST(HexUtils, ConversionsAndDump) {
  EXPECT_EQ(Calpeno::HexToBin('g'), 255);
  EXPECT_EQ(Calpeno::HexToBin('f'), 15);
  EXPECT_EQ(Calpeno::HexToBin('A'), 10);
  EXPECT_EQ(Calpeno::BinToHex(16), '\0');
  EXPECT_EQ(Calpeno::BinToHex(11), 'B');
  const unsigned char bytes[] = {0xAB, 0x01};
  char hex[8];
  // The 'z' fill makes the terminator visible: with true, hex[4] becomes 0; with false it keeps
  // its 'z'.
  std::memset(hex, 'z', sizeof hex);
  EXPECT_EQ(Calpeno::BinBufToHexStr(bytes, 2, hex, true), hex);
  EXPECT_STREQ(hex, "AB01");
  std::memset(hex, 'z', sizeof hex);
  Calpeno::BinBufToHexStr(bytes, 2, hex, false);
  EXPECT_EQ(hex[4], 'z');
  unsigned char back[4] = {0, 0, 0, 0};
  Calpeno::HexStrToBinBuf("ABC", 3, back);
  EXPECT_EQ(back[0], 0);  // odd length writes nothing
  Calpeno::HexStrToBinBuf("ab01", 4, back);
  EXPECT_EQ(back[0], 0xAB);
  EXPECT_EQ(back[1], 0x01);

  // Output is appended. A newline closes each full row and a partial last one, so five bytes at
  // four per row give two lines. Width 0 acts as one byte per row, and null input adds nothing.
  const unsigned char five[] = {1, 2, 3, 4, 5};
  ACE_CString dump("> ");
  Calpeno::AsciiHexDumpToString(five, 5, 4, dump);
  EXPECT_STREQ(dump.c_str(), "> 01 02 03 04 \n05 \n");
  ACE_CString full;
  Calpeno::AsciiHexDumpToString(five, 4, 4, full);
  EXPECT_STREQ(full.c_str(), "01 02 03 04 \n");
  ACE_CString perByte;
  Calpeno::AsciiHexDumpToString(five, 2, 0, perByte);
  EXPECT_STREQ(perByte.c_str(), "01 \n02 \n");
  Calpeno::AsciiHexDumpToString(nullptr, 2, 4, perByte);
  EXPECT_STREQ(perByte.c_str(), "01 \n02 \n");
}

TEST(ImageEncoder, StridedCopyWithinTheBuffer) {
  // Stride 3 puts byte i at index 3 * i: three bytes end at 6, the last slot of 7, while a fourth
  // would need index 9.
  unsigned char buffer[7] = {0};
  ImageEncoder encoder;
  encoder.Init(buffer, sizeof buffer, 3);
  EXPECT_TRUE(encoder.Encode("xyz", 3));  // positions 0, 3, 6
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 7), std::string("x\0\0y\0\0z", 7));
  char out[3];
  EXPECT_TRUE(encoder.Decode(out, 3));
  EXPECT_EQ(std::string(out, 3), "xyz");
  // One byte too many would write past the buffer: refused, nothing written.
  EXPECT_FALSE(encoder.Encode("abcd", 4));
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_FALSE(encoder.Decode(out, 4));
  EXPECT_TRUE(encoder.Encode("", 0));
}

TEST(CalpenoCrypt, DecryptUndoesEncrypt) {
  const char* texts[] = {"", "a", "secret? no: only obfuscated", "\xE9\xFF\x01 bytes"};
  for (const char* text : texts) {
    char scrambled[64], back[64];
    CalpenoCrypt::Encrypt(text, scrambled);
    CalpenoCrypt::Decrypt(scrambled, back);
    ASSERT_EQ(std::strlen(scrambled), std::strlen(text)) << text;  // no byte scrambled to 0
    EXPECT_STREQ(back, text);
    if (*text) {
      EXPECT_STRNE(scrambled, text);
    }
  }
}

}  // namespace
