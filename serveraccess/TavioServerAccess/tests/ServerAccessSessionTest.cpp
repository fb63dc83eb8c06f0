// The server session: in study-authority mode against a scripted Python
// service on 127.0.0.1 (log-on, keep-alive thread, user switch, log-off),
// in CORBA mode against a study server process of omniORB servants, and the
// study-transport object reaching a study through the session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/OwnProcess.h"
#include "platform/testing/Peer.h"
#include "platform/testing/ScriptedService.h"
#include "platform/testing/TestKit.h"
#include "serveraccess/TavioServerAccess/SAStudyTransport.h"
#include "serveraccess/TavioServerAccess/ServerAccessSession.h"
#include "soloframe/Framework/Options.h"
#include "soloframe/Framework/Settings.h"
#include "soloframe/Transport/Corba/SACORBATransport.h"
#include "soloframe/Transport/StudyAuthority/SADevivOroradezuTransport.h"
#include "soloframe/Transport/StudyAuthority/StudyAuthoritySettings.h"

namespace {

namespace SA = TavioServerAccessLib;

// The scripted study-authority service; each request it received, as the
// message type and the body.
class StudyAuthority {
 public:
  StudyAuthority() : service_(SESSION_SERVER_SCRIPT) {}
  ACE_CString Url(const std::string& path) const { return service_.Url(path).c_str(); }
  struct Request {
    std::string path, type, body;
  };
  // The next request ("" type when none came within the time).
  Request Next(int timeoutMs = 10000) {
    const std::vector<std::string> f = service_.Next(timeoutMs);
    if (f.size() != 4) return {};
    Request r{f[1], "", TestSupport::Unhex(f[3])};
    for (const char* type : {"CalpenoLoginSessionRequest", "CalpenoLogoutRequest", "CalpenoLoginRequest"})
      if (r.body.find(type) != std::string::npos) {
        r.type = type;
        break;
      }
    return r;
  }

 private:
  TestSupport::ScriptedService service_;
};

class StudyAuthoritySession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Platform::Registry::SetDWord(StudyAuthoritySettings::kKey, "AllowPlainHttpLogon", 1));
    ASSERT_TRUE(Platform::Registry::SetDWord(FrameworkSettings::kMachineKey, "KeepAliveInterval", 200));
    Options::SetOption(46, false);
  }
  ServerSetting Setting() const {
    ServerSetting setting;
    setting.serverUrl = service_.Url("/").c_str();
    return setting;
  }

  StudyAuthority service_;
};

TEST_F(StudyAuthoritySession, UserSwitchStopsTheThreadLogsOffLogsOnAndStartsAnother) {
  ServerAccessSession session;
  ACE_CString error;
  ASSERT_EQ(session.Initialize(Setting(), "alice", "tok-a", service_.Url("/service/a"), error), 0);
  StudyAuthority::Request logon = service_.Next();
  EXPECT_EQ(logon.type, "CalpenoLoginRequest");
  EXPECT_NE(logon.body.find("alice"), std::string::npos);
  EXPECT_EQ(service_.Next().type, "CalpenoLoginSessionRequest");  // the keep-alive thread runs
  EXPECT_TRUE(session.KeepAliveRunning());

  // The same user again: no second log-on, no second thread.
  ASSERT_EQ(session.Initialize(Setting(), "alice", "tok-a", service_.Url("/service/a"), error), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(service_.Next().type, "CalpenoLoginSessionRequest");

  // Another user: keep-alives of the old thread may still come until the
  // log-off, which goes to the new URL; then the new log-on and a new thread.
  ASSERT_EQ(session.Initialize(Setting(), "bob", "tok-b", service_.Url("/service/b"), error), 0);
  StudyAuthority::Request next = service_.Next();
  while (next.type == "CalpenoLoginSessionRequest") next = service_.Next();
  EXPECT_EQ(next.type, "CalpenoLogoutRequest");
  EXPECT_EQ(next.path, "/service/b");
  next = service_.Next();
  EXPECT_EQ(next.type, "CalpenoLoginRequest");
  EXPECT_NE(next.body.find("bob"), std::string::npos);
  next = service_.Next();
  EXPECT_EQ(next.type, "CalpenoLoginSessionRequest");
  EXPECT_EQ(next.path, "/service/b");
  EXPECT_TRUE(session.KeepAliveRunning());
  EXPECT_STREQ(session.GetUserName().c_str(), "bob");
}

TEST_F(StudyAuthoritySession, FailedKeepAliveEndsTheThreadAndFailedLogonIsReported) {
  ServerAccessSession session;
  ACE_CString error;
  // The log-on URL answers every message with a log-on answer: the first
  // keep-alive fails.
  TestSupport::LogCapture log;
  ASSERT_EQ(session.Initialize(Setting(), "alice", "tok-a", service_.Url("/login/Success"), error), 0);
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return !session.KeepAliveRunning(); }, 20000));
  EXPECT_TRUE(log.Contains("ServerAccessSession: Keep alive thread failed to keep session alive. Bailing out.\n"));

  ASSERT_EQ(session.Initialize(Setting(), "bob", "tok-b", service_.Url("/login/Fail"), error), -1);
  EXPECT_STREQ(error.c_str(), "ServerAccessSession: Failed to establish a session (logon)");
  EXPECT_FALSE(session.KeepAliveRunning());
  EXPECT_STREQ(session.GetUserName().c_str(), "alice");
}

TEST_F(StudyAuthoritySession, CreateSetsTheSessionsProxyFlag) {
  ServerAccessSession& session = ServerAccessSession::Instance();
  ACE_CString error;
  ASSERT_EQ(session.Initialize(Setting(), "alice", "tok-a", service_.Url("/service"), error), 0);
  ASSERT_NE(session.GetDevivOroradezuTransport(), nullptr);
  for (int32_t enable : {5, 0, 1}) {
    SAStudyTransport* object = new SAStudyTransport;
    // Refused for its type, after the flag is set.
    EXPECT_EQ(object->Create("1.2", "vqk://h?p=/a&s=1.2", SA::TRANSPORT_TYPE_NONE, "", "", "", "", SA::REMOTE_LEVEL,
                             0, enable),
              Platform::E_FAIL);
    EXPECT_EQ(session.GetDevivOroradezuTransport()->GetEnableProxy(), enable != 0);
    object->Release();
  }
}

// CORBA mode: the study server of the framework's CORBA tests.
class StudyServer {
 public:
  StudyServer() : peer_({SOLOFRAME_CORBA_PEER}) {
    ior_ = peer_.ReadLine(20000);
    if (peer_.ReadLine(20000) != "ready") throw std::runtime_error("the study server did not start");
  }
  const std::string& Ior() const { return ior_; }

 private:
  TestSupport::Peer peer_;
  std::string ior_;
};

// The CORBA tests need a process whose session singleton, ORB and ORB
// initialiser (all made once per process) no earlier test set up in another
// mode: each runs in a process of its own.
TEST(CorbaSession, SecondInitializeBySameUserKeepsTheSessionAndObjectsOpenStudies) {
  if (TestSupport::RanInOwnProcess()) return;
  Options::SetOption(46, true);
  ServerAccessSession& session = ServerAccessSession::Instance();
  ServerSetting setting;
  setting.serverUrl = "127.0.0.1";
  ACE_CString error;
  ASSERT_EQ(session.Initialize(setting, "alice", "", "", error), 0);
  SACORBATransport* orb = session.GetCORBATransport();
  ASSERT_NE(orb, nullptr);
  EXPECT_EQ(session.GetDevivOroradezuTransport(), nullptr);
  EXPECT_FALSE(session.KeepAliveRunning());

  setting.serverUrl = "10.9.9.9";
  ASSERT_EQ(session.Initialize(setting, "alice", "", "", error), 0);
  EXPECT_EQ(session.GetCORBATransport(), orb);
  EXPECT_STREQ(session.GetServerUrl().c_str(), "127.0.0.1");  // not applied again

  StudyServer server;
  const std::string url = "vqk://127.0.0.1?p=/studies/a&s=1.2.3";
  SAStudyTransport* object = new SAStudyTransport;
  ASSERT_EQ(object->Create("1.2.3", url, SA::TRANSPORT_TYPE_CORBA, "Doe^Jane", "PID7", "ACC9", server.Ior(),
                           SA::REMOTE_LEVEL, 0, 0),
            Platform::S_OK);
  uint32_t info = 0;
  EXPECT_EQ(object->GetStudyInformation(SA::IMAGE_XMLENTITY_SIZE, &info), Platform::S_OK);
  EXPECT_EQ(static_cast<int32_t>(info), -123456);
  std::string host;
  ASSERT_EQ(object->GetHost(&host), Platform::S_OK);
  EXPECT_EQ(host, "127.0.0.1");
  object->Release();
}

TEST(CorbaSession, FailedOrbStartIsTriedAgain) {
  if (TestSupport::RanInOwnProcess()) return;
  Options::SetOption(46, true);
  ServerAccessSession session;
  ServerSetting setting;
  setting.serverUrl = "127.0.0.1";
  ACE_CString error;
  ASSERT_EQ(::setenv("ORBclientTransportRule", "no such rule", 1), 0);
  {
    TestSupport::LogCapture log;
    ASSERT_EQ(session.Initialize(setting, "alice", "", "", error), -1);
    EXPECT_TRUE(log.Contains("Failed to initialize ORB\n"));
  }
  EXPECT_STREQ(error.c_str(), "ServerAccessSession:: Failed to initialize ORB\n");
  EXPECT_EQ(session.GetCORBATransport(), nullptr);
  ASSERT_EQ(::unsetenv("ORBclientTransportRule"), 0);
  ASSERT_EQ(session.Initialize(setting, "alice", "", "", error), 0);
  EXPECT_NE(session.GetCORBATransport(), nullptr);
}

}  // namespace
