/*
 * Checks the conversions between the COM-style contract types and the framework's own types,
 * feeding each a small literal value and comparing the result field by field. FromCOM turns
 * contract values into framework ones, while ToCOM and STDToCOMVector go the other way. The tests
 * share no state, so they can run in any order.
 */
#include "serveraccess/TavioServerAccess/TVSADataAdaptor.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace SA = TavioServerAccessLib;

TEST(TVSADataAdaptor, TextsAreLatin1OnTheFrameworksSideAndUtf8OnTheContracts) {
  // U+00FC fits in Latin-1, so its two UTF-8 bytes become the single byte FC; the euro sign,
  // U+20AC, lies above FF and becomes one '?'.
  const ACE_CString narrow = TVSADataAdaptor::FromCOM(std::string("M\xC3\xBCller^\xE2\x82\xAC"));
  EXPECT_EQ(std::string(narrow.c_str(), narrow.length()), "M\xFCller^?");
  EXPECT_EQ(TVSADataAdaptor::ToCOM(ACE_CString("\xE9t\xE9")), "\xC3\xA9t\xC3\xA9");
  const SA::VariantArray names = TVSADataAdaptor::STDToCOMVector({ACE_CString("a\xFF"), ACE_CString("")});
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], std::string("a\xC3\xBF"));
  EXPECT_EQ(names[1], std::string());
}

TEST(TVSADataAdaptor, EnumerationsOutsideTheirMembersAreRefused) {
  EXPECT_EQ(TVSADataAdaptor::FromCOM(SA::REQUEST_PRIORITY_HIGH), REQUEST_PRIORITY_HIGH);
  EXPECT_EQ(TVSADataAdaptor::FromCOM(SA::FILESYSTEM_LEVEL), Configuration::LocationConfiguration::FILESYSTEM);
  EXPECT_EQ(TVSADataAdaptor::FromCOM(SA::IMAGE_XMLENTITY_SIZE), StudyFileTypes::IMAGE_XMLENTITY_SIZE);
  // The casts make values that no enumerator has; the conversion must throw rather than pass them
  // on.
  EXPECT_THROW(TVSADataAdaptor::FromCOM(static_cast<SA::eRequestPriority>(3)), std::invalid_argument);
  EXPECT_THROW(TVSADataAdaptor::FromCOM(static_cast<SA::eHostLocation>(-1)), std::invalid_argument);
  EXPECT_THROW(TVSADataAdaptor::FromCOM(static_cast<SA::eStudyInfoIndex>(1)), std::invalid_argument);
}

TEST(TVSADataAdaptor, RecordsBecomeTheFrameworksRecords) {
  SA::SAREQUEST request{-1, 20, 3, 40, 2, "img\xC3\xA9", 5};
  const std::unique_ptr<Request> made = TVSADataAdaptor::FromCOM(request);
  EXPECT_EQ(made->GetFromRow(), -1);
  EXPECT_EQ(made->GetCols(), 40);
  EXPECT_EQ(made->GetDesiredQuantLevel(), 5);
  EXPECT_STREQ(made->GetImageKey().c_str(), "img\xE9");

  SA::PIXELINTERFACEATTRIB attributes;
  attributes.nPriority = SA::REQUEST_PRIORITY_MEDIUM;
  attributes.bColor = 7;
  attributes.nQuantLevel = -3;
  attributes.nInitImageDataLength = 99;
  attributes.bstrPhotometricInterpretation = "RGB";
  const PixelInterfaceParams params = TVSADataAdaptor::FromCOM(attributes);
  EXPECT_EQ(params.priority, REQUEST_PRIORITY_MEDIUM);
  EXPECT_TRUE(params.color);
  EXPECT_EQ(params.quantLevel, -3);
  EXPECT_EQ(params.initImageDataLength, 99);
  EXPECT_STREQ(params.photometricInterpretation.c_str(), "RGB");

  SA::MOVEPARAMSEX moveEx;
  // The explicit length keeps the leading NUL; built from the bare literal, the string would be
  // empty.
  moveEx.bstrMRN = std::string("\0m", 2);
  // A lone string becomes a list of one, and its backslash does not split it.
  moveEx.vaImageUIDs = std::string("1.2\\1.3");
  moveEx.vaStudyUrl = {std::string("u"), std::nullopt};
  const MoveImageParams moved = TVSADataAdaptor::FromCOM(moveEx);
  EXPECT_EQ(moved.mrn, std::string("\0m", 2));
  EXPECT_FALSE(moved.patientName.has_value());
  ASSERT_EQ(moved.imageUIDs.size(), 1u);
  EXPECT_EQ(moved.imageUIDs[0], std::string("1.2\\1.3"));
  EXPECT_EQ(moved.studyUrls.size(), 2u);

  SA::IMAGEUID2HOSTIP hosts;
  // Entries pair by index: "1.1" gets "a|/s" and then "b", in that order. The null UID paired with
  // "c" and "1.3", which has no host, are both left out, so one key remains.
  hosts.vaImageUID = {std::string("1.1"), std::string("1.1"), std::nullopt, std::string("1.3")};
  hosts.vaHostIP = {std::string("a|/s"), std::string("b"), std::string("c")};
  const ImageUIDToHostPair table = TVSADataAdaptor::FromCOM(hosts);
  ASSERT_EQ(table.GetMap().size(), 1u);
  const auto& servers = table.GetMap().at("1.1");
  ASSERT_EQ(servers.size(), 2u);
  // The bar separates host from path; without one, as in "b", the path is empty.
  EXPECT_STREQ(servers[0].first.c_str(), "a");
  EXPECT_STREQ(servers[0].second.c_str(), "/s");
  EXPECT_STREQ(servers[1].first.c_str(), "b");
  EXPECT_STREQ(servers[1].second.c_str(), "");

  MLUTInversionInfo info;
  info.data = {0, 1, 255};
  const SA::MLUTINFO lut = TVSADataAdaptor::ToCOM(info);
  EXPECT_EQ(lut.inVersionInfoSizeInBytes, 3);
  EXPECT_EQ(lut.bstrInversionInfo, std::string("\0\1\xFF", 3));
}
