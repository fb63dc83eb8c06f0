/*
 * Tests the error reports and the message texts. ErrorManager's three report methods are driven
 * through one table and must each throw; MessageText is checked for its insert, for distinct
 * wording and for its answer to an unknown number.
 */
#include "soloframe/Framework/ErrorManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <typeinfo>

namespace {

using Framework::ErrorManager;

// Each report raises its own type, with the text as what() and the caller's
// place as context, and is caught as the common base and as std::exception.
TEST(ErrorManager, EachReportRaisesItsTypeAndText) {
  // The type is held by reference because std::type_info cannot be copied; the object behind
  // typeid lives until the program ends.
  struct Case {
    std::function<void()> report;
    const std::type_info& type;
    int line;
  };
  ErrorManager& manager = ErrorManager::Instance();
  const Case cases[] = {
      {[&] { manager.ServerError("server said no", "ServerSide.cpp", 11); }, typeid(Framework::Server), 11},
      {[&] { manager.ClientError("client broke", "ClientSide.cpp", 22); }, typeid(Framework::Client), 22},
      {[&] { manager.CommunicationError("wire cut", "Wire.cpp", 33); }, typeid(Framework::Communication), 33},
  };
  const char* texts[] = {"server said no", "client broke", "wire cut"};
  const char* files[] = {"ServerSide.cpp", "ClientSide.cpp", "Wire.cpp"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(texts[i]);
    try {
      cases[i].report();
      ADD_FAILURE() << "returned";
    } catch (const Framework::Exception& e) {
      // On a reference to a polymorphic object typeid gives the type actually thrown, so a class
      // derived from the expected one would fail here too.
      EXPECT_EQ(typeid(e), cases[i].type);
      EXPECT_STREQ(e.what(), texts[i]);
      EXPECT_EQ(e.Message(), texts[i]);
      // The first case must give "ServerSide.cpp:11".
      EXPECT_EQ(e.Context(), std::string(files[i]) + ":" + std::to_string(cases[i].line));
      const std::exception& plain = e;
      EXPECT_STREQ(plain.what(), texts[i]);
    }
  }
  // The three are apart: a communication error is no server error.
  EXPECT_THROW(manager.CommunicationError("x", __FILE__, __LINE__), Framework::Communication);
  // The Server handler stands first, so it would catch the error if Communication were derived
  // from Server.
  try {
    manager.CommunicationError("x", __FILE__, __LINE__);
  } catch (const Framework::Server&) {
    ADD_FAILURE() << "caught as a server error";
  } catch (const Framework::Communication&) {
  }
}

TEST(ErrorManager, MessageTextsCarryTheirInsert) {
  const uint32_t numbers[] = {Framework::MSG_COMMUNICATION_FAILED, Framework::MSG_SERVER_INTERNAL_ERROR,
                              Framework::MSG_NO_STUDY_HOST,        Framework::MSG_BROKER_NOT_RESOLVED,
                              Framework::MSG_BROKER_NOT_NARROWED,  Framework::MSG_CLIENT_ERROR,
                              Framework::MSG_NO_TRANSPORT_LEFT,    Framework::MSG_VERSION_NOT_SUPPORTED,
                              Framework::MSG_ANCILLARY_NOT_FOUND};
  std::set<std::string> seen;
  for (uint32_t number : numbers) {
    const std::string text = Framework::MessageText(number, "<cause 42>");
    EXPECT_NE(text.find("<cause 42>"), std::string::npos) << std::hex << number;
    // "Message 0x" opens the text given for an unknown number, so finding it would mean the number
    // has no wording of its own.
    EXPECT_EQ(text.find("Message 0x"), std::string::npos) << std::hex << number;
    // Taken without an insert, so the set compares the fixed wording alone; two numbers sharing a
    // text would leave it smaller than the array.
    seen.insert(Framework::MessageText(number));
  }
  EXPECT_EQ(seen.size(), sizeof numbers / sizeof numbers[0]);  // no two alike
  EXPECT_EQ(Framework::MessageText(0xc0001234, "why"), "Message 0xC0001234: why");
}

}  // namespace
