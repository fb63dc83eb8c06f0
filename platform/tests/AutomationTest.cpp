#include <gtest/gtest.h>

#include "platform/Automation.h"

namespace {

using namespace Platform;

TEST(Automation, MemberNamesAnyCaseFirstEntryWins) {
  const InterfaceInfo info{IID_IDispatch, "ITest", {{1, "Open"}, {2, "Close"}, {3, "OPEN"}}};
  DISPID id = 0;
  EXPECT_EQ(info.IdOfName("open", &id), S_OK);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(info.IdOfName("Missing", &id), DISP_E_UNKNOWNNAME);
  EXPECT_STREQ(info.NameOfId(2), "Close");
  EXPECT_EQ(info.NameOfId(9), nullptr);
}

TEST(Automation, ConnectionSinksRefuseNullAndUnknownCookies) {
  ConnectionSinks sinks;
  uint32_t cookie = 5;
  EXPECT_EQ(sinks.Advise(nullptr, IID_IDispatch, &cookie), E_POINTER);
  EXPECT_EQ(sinks.Unadvise(1), CONNECT_E_NOCONNECTION);
  EXPECT_TRUE(sinks.Connections().empty());
}

}  // namespace
