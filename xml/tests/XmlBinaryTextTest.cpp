/*
 * Encodes bytes as Base64 text and decodes them again, expecting the same bytes and length, then
 * compares one encoding with its known text.
 */
#include "xml/Base/XmlStringConversion.h"


#include <gtest/gtest.h>

#include <string>

TEST(XmlBinaryText, Base64RoundTripOfAllByteValues) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  // Lengths 0 to 3 cover every remainder modulo 3, and so each form of Base64 padding.
  for (std::size_t length : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(3), bytes.size()}) {
    ACE_CString text;
    ConvertBinToXmlString(reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned>(length), text);
    XmlCharBuffer decoded;
    // Starts at a wrong value so that a decoder leaving the length unset for empty input would be
    // noticed.
    unsigned decodedLength = 12345;
    ConvertXmlStringToBin(text, decoded, decodedLength);
    ASSERT_EQ(decodedLength, length);
    EXPECT_EQ(std::string(decoded.get(), decodedLength), bytes.substr(0, length));
  }
  ACE_CString text;
  ConvertBinToXmlString(reinterpret_cast<const unsigned char*>("foobar"), 6, text);
  EXPECT_STREQ(text.c_str(), "Zm9vYmFy");
}

