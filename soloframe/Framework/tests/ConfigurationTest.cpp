/*
 * Tests how TVSAConfiguration is read from XML text. One test reads a full and a minimal document
 * and checks the getters; the other loads the full document and then offers the same object a text
 * it must refuse.
 */
#include "soloframe/Framework/Configuration.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// The user name holds the single byte F6 and an escaped ampersand, so both decoding steps are
// covered. FutureSetting is an element no getter here reads; it must not make the document fail.
const char kFull[] =
    "<?xml version='1.0'?>\n"
    "<TVSAConfiguration>\n"
    "  <ApplicationVersion>4.3.0.12</ApplicationVersion>\n"
    "  <ServerSetting>\n"
    "    <ServerUrl>https://pacs.example/</ServerUrl>\n"
    "    <ServerName>main</ServerName>\n"
    "    <Domain>radiology</Domain>\n"
    "    <Encryption>true</Encryption>\n"
    "  </ServerSetting>\n"
    "  <StudyAuthorityUrl>https://pacs.example/authority</StudyAuthorityUrl>\n"
    "  <Options>46, 12</Options>\n"
    "  <UserName>J\xf6rg &amp; co</UserName>\n"
    "  <Token>abc==</Token>\n"
    "  <Option34>1</Option34>\n"
    "  <FutureSetting><Anything/></FutureSetting>\n"
    "</TVSAConfiguration>\n";

TEST(Configuration, FullConfigurationIsReadInOrder) {
  TVSAConfiguration configuration;
  ASSERT_EQ(configuration.DeSerialize(kFull), 0);
  EXPECT_EQ(configuration.GetApplicationVersion(), "4.3.0.12");
  EXPECT_EQ(configuration.GetServerSetting().serverUrl, "https://pacs.example/");
  EXPECT_EQ(configuration.GetServerSetting().serverName, "main");
  EXPECT_EQ(configuration.GetServerSetting().domain, "radiology");
  EXPECT_TRUE(configuration.GetServerSetting().encryption);
  EXPECT_EQ(configuration.GetStudyAuthorityUrl(), "https://pacs.example/authority");
  EXPECT_EQ(configuration.GetOptions(), "46, 12");
  EXPECT_EQ(configuration.GetUserName(), "J\xf6rg & co");  // Latin-1 round trip
  EXPECT_EQ(configuration.GetToken(), "abc==");
  EXPECT_TRUE(configuration.GetOption34());

  // An empty root element is accepted: settings that are absent read as empty text or false.
  TVSAConfiguration minimal;
  ASSERT_EQ(minimal.DeSerialize("<TVSAConfiguration/>"), 0);
  EXPECT_EQ(minimal.GetServerSetting().serverUrl, "");
  EXPECT_FALSE(minimal.GetOption34());
}

// A refused configuration gives -1 and leaves the object as it was.
TEST(Configuration, RefusedConfigurationGivesMinusOne) {
  // Apart from broken XML and a wrong root, the list has repeated elements, an element inside a
  // text value, flags other than those accepted, a malformed option list, a null character, a
  // document type with an external entity, and a text over the size limit. The s suffix keeps the
  // characters after the null; the last text passes kMaxTextLength by the length of its tags.
  const std::string refused[] = {
      "",
      "not xml",
      "<TVSAConfiguration>",
      "<Other/>",
      "<TVSAConfiguration><UserName>a</UserName><UserName>b</UserName></TVSAConfiguration>",
      "<TVSAConfiguration><UserName><b/></UserName></TVSAConfiguration>",
      "<TVSAConfiguration><Option34>yes</Option34></TVSAConfiguration>",
      "<TVSAConfiguration><ServerSetting><Encryption>2</Encryption></ServerSetting></TVSAConfiguration>",
      "<TVSAConfiguration><ServerSetting><ServerUrl>a</ServerUrl><ServerUrl>b</ServerUrl></ServerSetting>"
      "</TVSAConfiguration>",
      "<TVSAConfiguration><Options>46x</Options></TVSAConfiguration>",
      "<TVSAConfiguration><UserName>a\0b</UserName></TVSAConfiguration>"s,
      "<!DOCTYPE t [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><TVSAConfiguration><Token>&e;</Token>"
      "</TVSAConfiguration>",
      "<TVSAConfiguration>" + std::string(TVSAConfiguration::kMaxTextLength, ' ') + "</TVSAConfiguration>",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text.substr(0, 120));
    TVSAConfiguration configuration;
    // Loading good values first makes a partial overwrite visible: several refused texts carry a
    // user name or server URL of their own.
    ASSERT_EQ(configuration.DeSerialize(kFull), 0);
    EXPECT_EQ(configuration.DeSerialize(text), -1);
    EXPECT_EQ(configuration.GetUserName(), "J\xf6rg & co");
    EXPECT_EQ(configuration.GetServerSetting().serverUrl, "https://pacs.example/");
  }
}

}  // namespace
