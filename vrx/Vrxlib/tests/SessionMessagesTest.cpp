/*
 * Checks the messages of a client session: login, logout, session and password requests, the lists
 * of systems and authentication sources, and service discovery. Text fields are compared with
 * tables of key and weight, as for the other message classes. The remaining tests cover what a
 * table cannot hold: yes/no setters stored as words, repeated elements, getters that depend on
 * another field, and a request that is born with a nested skeleton. Elements that the client has
 * no setter for are put straight into the tree, as if they had been received.
 */
#include <gtest/gtest.h>

#include "FieldTable.h"
#include "platform/Registry.h"
#include "vrx/Vrxlib/SessionMessages.h"

namespace {

using VrxTest::checkFields;
using VrxTest::str;

TEST(SessionMessages, FieldTables) {
  using LI = Vrx::LoginRequest;
  // LoginType, with weight 11, is left out because its setter takes a bool and the table holds
  // setters for text.
  checkFields<LI>("LoginRequest", false,
                  {{&LI::setUserLoginID, &LI::getUserLoginID, "UserLoginID", 2},
                   {&LI::setPassword, &LI::getPassword, "Password", 3},
                   {&LI::setSystemDSN, &LI::getSystemDSN, "SystemDSN", 4},
                   {&LI::setMachineName, &LI::getMachineName, "MachineName", 5},
                   {&LI::setIpAddress, &LI::getIpAddress, "IpAddress", 6},
                   {&LI::setApplicationName, &LI::getApplicationName, "ApplicationName", 7},
                   {&LI::setApplicationVersion, &LI::getApplicationVersion, "ApplicationVersion", 8},
                   {&LI::setAuthSource, &LI::getAuthSource, "AuthSource", 9},
                   {&LI::setToken, &LI::getToken, "Token", 10}});
  using LR = Vrx::LoginResponse;
  checkFields<LR>(
      "LoginResponse", false,
      {{&LR::setReturnStatus, &LR::getReturnStatus, "ReturnStatus", 2},
       {&LR::setToken, &LR::getToken, "Token", 3},
       {&LR::setUserID, &LR::getUserID, "UserID", 4},
       {&LR::setInternalUserLoginID, &LR::getInternalUserLoginID, "InternalUserLoginID", 5},
       {&LR::setUserFullName, &LR::getUserFullName, "UserFullName", 6},
       {&LR::setApplicationVersion, &LR::getApplicationVersion, "ApplicationVersion", 7}});
  using LO = Vrx::LogoutRequest;
  // AuthSource has no getter in the table, so its value is checked in the stored element alone.
  checkFields<LO>("LogoutRequest", false,
                  {{&LO::setToken, &LO::getToken, "Token", 2},
                   {&LO::setUserID, &LO::getUserID, "UserID", 3},
                   {&LO::setAuthSource, nullptr, "AuthSource", 4}});
  using LOR = Vrx::LogoutResponse;
  checkFields<LOR>("LogoutResponse", false,
                   {{&LOR::setReturnStatus, &LOR::getReturnStatus, "ReturnStatus", 2}});
  using SR = Vrx::SessionRequest;
  checkFields<SR>("SessionRequest", false,
                  {{&SR::setToken, &SR::getToken, "Token", 2},
                   {&SR::setUserLoginID, &SR::getUserLoginID, "UserLoginID", 3}});
  using SS = Vrx::SessionResponse;
  // Both fields have weight 2. The table check compares positions in the XML only when the weight
  // changes, so either order of these two passes.
  checkFields<SS>("SessionResponse", false,
                  {{&SS::setReturnStatus, &SS::getReturnStatus, "ReturnStatus", 2},
                   {&SS::setSessionTimeout, &SS::getSessionTimeout, "SessionTimeout", 2}});
  using AS = Vrx::GetAvailableSystemsResponse;
  checkFields<AS>("GetAvailableSystemsResponse", false,
                  {{&AS::setReturnStatus, &AS::getReturnStatus, "ReturnStatus", 2},
                   {&AS::setSystemCount, &AS::getSystemCount, "SystemCount", 3}});
  using CP = Vrx::ChangePasswordRequest;
  checkFields<CP>("ChangePasswordRequest", false,
                  {{&CP::setUserLoginID, &CP::getUserLoginID, "UserLoginID", 2},
                   {&CP::setPasswordType, &CP::getPasswordType, "PasswordType", 3},
                   {&CP::setOldPassword, &CP::getOldPassword, "OldPassword", 4},
                   {&CP::setNewPassword, &CP::getNewPassword, "NewPassword", 5},
                   {&CP::setSystemDSN, &CP::getSystemDSN, "SystemDSN", 6}});
  using CPR = Vrx::ChangePasswordResponse;
  checkFields<CPR>(
      "ChangePasswordResponse", false,
      {{&CPR::setReturnStatus, &CPR::getReturnStatus, "ReturnStatus", 2},
       {&CPR::setMinSystemPWLength, &CPR::getMinSystemPWLength, "MinSystemPWLength", 3},
       {&CPR::setMinSigningPWLength, &CPR::getMinSigningPWLength, "MinSigningPWLength", 4}});
  // An empty table still has a use: it checks the type name, the flags and the downcast, and that
  // a fresh message holds no elements. For that reason DiscoveryServiceRequest is not listed here,
  // since it starts out with one element.
  checkFields<Vrx::GetAvailableSystemsRequest>("GetAvailableSystemsRequest", false, {});
  checkFields<Vrx::GetAuthenticationSourcesRequest>("GetAuthenticationSourcesRequest", false, {});
  checkFields<Vrx::GetAuthenticationSourcesResponse>("GetAuthenticationSourcesResponse", false,
                                                     {});
  // The type text differs from the class name, and it is the text that identifies the message.
  checkFields<Vrx::DiscoveryServiceResponse>("GetServicesResponse", false, {});
}

TEST(SessionMessages, LoginTypeAndPrivileges) {
  Vrx::LoginRequest login;
  login.setLoginType(true);
  // The bool is stored as a word: true gives Backup and false gives Primary. The second call takes
  // effect over the first.
  EXPECT_EQ(str(login.getLoginType()), "Backup");
  login.setLoginType(false);
  EXPECT_EQ(str(login.getLoginType()), "Primary");
  EXPECT_EQ(login.getTaggedValueList().getElement("LoginType").weight(), 11);

  Vrx::LogoutRequest logout;
  logout.setLoginType(true);
  // The same LoginType field has weight 11 in a login, 5 in a logout and 1 in a request for
  // authentication sources.
  EXPECT_EQ(logout.getTaggedValueList().getElement("LoginType").weight(), 5);
  Vrx::GetAuthenticationSourcesRequest sources;
  sources.setLoginType(false);
  EXPECT_EQ(sources.getTaggedValueList().getElement("LoginType").weight(), 1);

  Vrx::LoginResponse response;
  EXPECT_THROW(response.getPrivileges(), Vrx::UnsetKey);
  response.addPrivilege("read");
  response.addPrivilege("read");
  // Privileges are a plain list: the same name added twice is kept twice, so a caller that needs a
  // set must remove duplicates itself.
  EXPECT_EQ(response.getPrivileges().size(), 2u);
  EXPECT_THROW(response.getSessionTimeout(), Vrx::UnsetKey);
  // A received response can carry the time-out the client cannot set.
  response.getTaggedValueList().addSingle("SessionTimeout", {}, 9).set("30");
  EXPECT_EQ(str(response.getSessionTimeout()), "30");
}

TEST(SessionMessages, AuthenticationSourcesResponse) {
  Vrx::GetAuthenticationSourcesResponse response;
  EXPECT_THROW(response.getErrorNumber(), Vrx::UnsetKey);
  // The message getter reads the status first, so without a status it throws too.
  EXPECT_THROW(response.getErrorMessage(), Vrx::UnsetKey);
  SOS::MultiElementValue& list = response.getTaggedValueList();
  list.addSingle("ReturnStatus", {}, 1).set("0");
  list.addSingle("ErrorMessage", {}, 6).set("ignored");
  EXPECT_EQ(response.getErrorNumber(), 0);
  EXPECT_EQ(str(response.getErrorMessage()), "");  // status 0: not looked up

  Vrx::GetAuthenticationSourcesResponse failed;
  // The status text is read as a signed number, so negative codes keep their sign.
  failed.getTaggedValueList().addSingle("ReturnStatus", {}, 1).set("-5");
  EXPECT_EQ(failed.getErrorNumber(), -5);
  try {
    failed.getErrorMessage();
    FAIL();
  } catch (const Vrx::UnsetKey& e) {
    // The key in the exception shows how far the getter came: the status -5 was found and was not
    // zero, and the lookup then failed on the message.
    EXPECT_EQ(str(e.getKey()), "ErrorMessage");
  }
  failed.getTaggedValueList().addSingle("ErrorMessage", {}, 6).set("locked");
  failed.getTaggedValueList().addSingle("SystemLoginMessage", {}, 4).set("Welcome");
  failed.getTaggedValueList().addSingle("WarningMessage", {}, 7).set("Expires");
  failed.getTaggedValueList().addSingle("Location", {}, 5).set("A");
  failed.getTaggedValueList().addSingle("Location", {}, 5).set("B");
  EXPECT_EQ(str(failed.getErrorMessage()), "locked");
  EXPECT_EQ(str(failed.getWelcomeMsg()), "Welcome");
  EXPECT_EQ(str(failed.getServerWarningMessage()), "Expires");
  // Location may occur several times; the getter collects both elements instead of stopping at the
  // first.
  EXPECT_EQ(failed.getLocationList().size(), 2u);

  try {
    failed.getAuthenticationSources();
    FAIL();
  } catch (const Vrx::UnsetKey& e) {
    EXPECT_EQ(str(e.getKey()), "AuthenticationSource");
  }
  failed.addAuthenticationSources({{"Name", "LDAP"}, {"Id", "1"}});
  // A source without an Id is accepted. The attributes are returned as they were given, so a
  // caller must not count on a fixed number of them.
  failed.addAuthenticationSources({{"Name", "Local"}});
  auto sources = failed.getAuthenticationSources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(str(sources[0][0].second), "LDAP");
  EXPECT_EQ(failed.getTaggedValueList().getElement("AuthenticationSource").weight(), 3);
}

TEST(SessionMessages, AvailableSystemsDropIncompleteRows) {
  Vrx::GetAvailableSystemsResponse response;
  try {
    response.getSystems();
    FAIL();
  } catch (const Vrx::UnsetKey& e) {
    EXPECT_EQ(str(e.getKey()), "System");
  }
  response.addSystem("", "dsn0");
  response.addSystem("Main", "dsn1");
  response.addSystem("Backup", "");
  // Four rows are added here and one below, and three come back. The first and third, each with
  // one part left empty, are left out by the getter without an error, and the rest keep their
  // order.
  response.addSystem("Test", "dsn2");
  const SOS::Element& row = response.getTaggedValueList().getElement("System");
  EXPECT_EQ(row.weight(), 4);
  ASSERT_EQ(row.attributeSize(), 2u);
  EXPECT_EQ(str(row.attributes()[0].first), "SystemLabel");
  EXPECT_EQ(str(row.attributes()[1].first), "DsnName");
  // A later attribute overwrites an earlier one; others are ignored.
  response.getTaggedValueList().addSingle(
      "System", {{"SystemLabel", "x"}, {"Other", "y"}, {"SystemLabel", "Late"}, {"DsnName", "d3"}},
      4);
  // In the last row SystemLabel is first x and then Late, so the pair is Late/d3.
  Vrx::AttributeList systems = response.getSystems();
  ASSERT_EQ(systems.size(), 3u);
  EXPECT_EQ(str(systems[0].first) + "/" + str(systems[0].second), "Main/dsn1");
  EXPECT_EQ(str(systems[1].first) + "/" + str(systems[1].second), "Test/dsn2");
  EXPECT_EQ(str(systems[2].first) + "/" + str(systems[2].second), "Late/d3");
}

TEST(SessionMessages, DiscoveryRequestSkeleton) {
  Vrx::DiscoveryServiceRequest request;
  EXPECT_EQ(str(request.getType()), "GetServices");
  const SOS::MultiElementValue& top = request.getTaggedValueList();
  ASSERT_EQ(top.size(), 1);
  // A fresh request already holds getServicesRequest with an empty ServiceClient inside it, and
  // the setters below fill that inner element.
  const SOS::Element& outer = top.getElement("getServicesRequest");
  EXPECT_EQ(outer.weight(), -1);
  ASSERT_EQ(outer.attributeSize(), 1u);
  EXPECT_EQ(str(outer.attributes()[0].first), "xmlns");
  const SOS::Element& client = outer.getMultiElement().getElement("ServiceClient");
  EXPECT_EQ(client.getMultiElement().size(), 0);

  // The references taken above must show the new values, so the setters have to change the
  // existing skeleton and not build another. Setting the culture twice leaves one Culture element,
  // which gives three fields in all.
  request.SetCulture("en-US");
  request.SetCulture("de-DE");
  request.SetAppName("Viewer");
  request.SetVersion("7.1");
  EXPECT_EQ(top.size(), 1);
  const SOS::MultiElementValue& fields = client.getMultiElement();
  EXPECT_EQ(fields.size(), 3);
  EXPECT_EQ(str(fields.getElement("Culture").getSingle().value()), "de-DE");
  EXPECT_EQ(fields.getElement("Culture").weight(), 3);
  EXPECT_EQ(fields.getElement("Application").weight(), 2);
  EXPECT_EQ(fields.getElement("Version").weight(), 1);
  const std::string xml = VrxTest::xmlForm(request);
  // The weights 1, 2 and 3 put Version first and Culture last, the reverse of the order of the
  // calls above.
  EXPECT_NE(xml.find("<Version>7.1</Version>\r\n<Application>Viewer</Application>\r\n"
                     "<Culture>de-DE</Culture>"),
            std::string::npos)
      << xml;
}

TEST(SessionMessages, DiscoveryNamespaceIsASetting) {
  const std::string key = "HKLM\\SOFTWARE\\Calpeno\\Vrx";
  // A value left on the machine by an earlier run would change the first check, so it is removed
  // before the first request is built.
  Platform::Registry::DeleteValue(key, "DiscoveryNamespace");
  EXPECT_EQ(str(Vrx::DiscoveryServiceRequest().getTaggedValueList()
                    .getElement("getServicesRequest").attributes()[0].second),
            "");
  ASSERT_TRUE(Platform::Registry::SetString(key, "DiscoveryNamespace", "urn:test:discovery"));
  // This request is built after the write and must carry the new value, so the setting cannot be
  // read once and kept for the whole process.
  Vrx::DiscoveryServiceRequest request;
  EXPECT_NE(VrxTest::xmlForm(request).find("<getServicesRequest xmlns=\"urn:test:discovery\">"),
            std::string::npos)
      << VrxTest::xmlForm(request);
  // The check above does not end the test when it fails, so the setting is removed in that case as
  // well and does not reach later tests.
  Platform::Registry::DeleteValue(key, "DiscoveryNamespace");
}

TEST(SessionMessages, DiscoveryResponseBody) {
  Vrx::DiscoveryServiceResponse response;
  try {
    response.getDiscoveryServiceBody();
    FAIL();
  } catch (const Vrx::UnsetKey& e) {
    EXPECT_EQ(str(e.getKey()), "GetServicesResponse");
  }
  // The body is expected under a key equal to the message's own type text. It is built here by
  // hand, since a response normally arrives filled.
  SOS::MultiElementValue& body =
      response.getTaggedValueList().addMultiElement("GetServicesResponse", {}, -1);
  body.addSingle(Vrx::DiscoveryServiceResponse::NAME, {}, 2).set("Query");
  // The getter hands back the content of the body element, so the size counts its children: the
  // one name added above.
  EXPECT_EQ(response.getDiscoveryServiceBody().size(), 1);
  EXPECT_EQ(str(Vrx::DiscoveryServiceResponse::SERVICES), "Service");
  EXPECT_EQ(Vrx::DiscoveryServiceResponse::ISANONYMOUSWEIGHT, 7u);
}

}  // namespace
