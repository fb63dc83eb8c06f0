// The sessions the installer and the add-ons reach: installed instances, the
// audit hook, discovery answers from the registry store, the VIP registers
// and the exam-lock listeners; the scope timer's log line.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "platform/Registry.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "soloframe/Framework/PerfScopedFunctionTimer.h"
#include "soloframe/Framework/Session.h"

namespace {

// The installed sessions are static and would leak into the next test, so the destructor clears
// both. Its body runs before registry_ is destroyed, so the sessions go while the registry root
// still stands.
class SessionTest : public ::testing::Test {
 protected:
  ~SessionTest() override {
    Session::SetInstance(nullptr);
    Session::SetSServerInstance(nullptr);
  }
  TestSupport::ScopedRegistryRoot registry_;
};

TEST_F(SessionTest, NoneUntilTheViewerInstallsOne) {
  EXPECT_EQ(Session::Instance(), nullptr);
  EXPECT_EQ(Session::SServerInstance(), nullptr);
  Session::SetInstance(std::make_unique<Session>("alice", 1031));
  Session::SetSServerInstance(std::make_unique<SServer>());
  ASSERT_NE(Session::Instance(), nullptr);
  EXPECT_EQ(Session::Instance()->GetUserName(), "alice");
  EXPECT_EQ(Session::Instance()->GetLanguage(), 1031);
  EXPECT_NE(Session::SServerInstance(), nullptr);
  Session::SetInstance(nullptr);
  EXPECT_EQ(Session::Instance(), nullptr);
}

TEST_F(SessionTest, AuditGoesToTheHook) {
  Session session("bob", 1033);
  session.Audit(AuditAndLogParams("k", 31, "before", 0x10000, 7730));  // no hook: logged only
  // The hook captures this vector by reference, so the session must not audit anything once the
  // vector is gone.
  std::vector<AuditAndLogParams> seen;
  session.SetAuditHook([&](const AuditAndLogParams& p) { seen.push_back(p); });
  session.Audit(AuditAndLogParams("key2", 31, "User bob: Acknowledgement", 0x10000, 7730));
  // One entry, not two: what was audited before the hook was set is not replayed to it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].key, "key2");
  EXPECT_EQ(seen[0].category, 31);
  EXPECT_EQ(seen[0].message, "User bob: Acknowledgement");
  EXPECT_EQ(seen[0].flags, 0x10000u);
  EXPECT_EQ(seen[0].eventId, 7730u);
}

TEST_F(SessionTest, DiscoveryFromTheStoreUserBeforeMachine) {
  Session session("u", 1033);
  // The same reference serves for the whole test, so FindService has to consult the store at each
  // call for later writes to show. It looks at the user key first and then at the machine key, and
  // gives null when neither has a value for the number.
  const DiscoveryService& discovery = session.GetDiscoveryService();
  EXPECT_EQ(discovery.FindService(DiscoveryService::kPackageService), nullptr);
  ASSERT_TRUE(Platform::Registry::SetString(DiscoveryService::kDiscoveryMachineKey, "24", "https://pkg.example/ps"));
  ASSERT_NE(discovery.FindService(24), nullptr);
  EXPECT_EQ(discovery.FindService(24)->PathToString(), "https://pkg.example/ps");
  ASSERT_TRUE(Platform::Registry::SetString(DiscoveryService::kDiscoveryUserKey, "24", "https://mine.example/ps"));
  EXPECT_EQ(discovery.FindService(24)->PathToString(), "https://mine.example/ps");
  // An empty user string counts as no answer, so the lookup falls through to the machine's value
  // rather than returning an empty path.
  ASSERT_TRUE(Platform::Registry::SetString(DiscoveryService::kDiscoveryUserKey, "24", ""));
  EXPECT_EQ(discovery.FindService(24)->PathToString(), "https://pkg.example/ps");
  EXPECT_EQ(discovery.FindService(25), nullptr);
}

TEST_F(SessionTest, RegistersAndLockListeners) {
  SServer server;
  // Both registers are references into server and are valid as long as it lives.
  PatientRegister& patients = server.GetVIPPatientRegister().GetPatientRegister();
  ExceptionPatientRegister& exceptions = server.GetVIPPatientRegister().GetExceptionPatientRegister();
  // The last argument is the key that later lookups use. Registered and skipped patients are
  // separate sets: P1 is found just by IsRegistered and P2 just by IsRegisteredSkipped.
  EXPECT_TRUE(patients.Register(BPersonName("Doe^Jane"), "M1", "ORG", "I", "P1"));
  EXPECT_TRUE(patients.RegisterSkipped(BPersonName("Roe^Ann"), "M2", "ORG", "", "P2"));
  EXPECT_FALSE(patients.Register(BPersonName("Nobody"), "M3", "ORG", "", ""));  // no key, no entry
  EXPECT_TRUE(patients.IsRegistered("P1"));
  EXPECT_FALSE(patients.IsRegisteredSkipped("P1"));
  EXPECT_TRUE(patients.IsRegisteredSkipped("P2"));
  EXPECT_FALSE(patients.IsRegistered("P2"));
  EXPECT_FALSE(patients.IsRegistered(""));
  // The result is tested before it is dereferenced, because a key that was not registered has no
  // record to give.
  ASSERT_TRUE(patients.GetRegistered("P1"));
  EXPECT_EQ(patients.GetRegistered("P1")->patientName, "Doe^Jane");
  EXPECT_EQ(patients.GetRegistered("P1")->patientId, "M1");
  EXPECT_EQ(patients.GetRegistered("P1")->organizationId, "ORG");
  EXPECT_EQ(patients.GetRegistered("P1")->patientClass, "I");

  // Exception patients go by name, id and organisation; the name by its
  // components, so trailing empty ones change nothing.
  EXPECT_FALSE(exceptions.IsRegistered(BPersonName("Doe^Jane"), "M1", "ORG"));
  EXPECT_TRUE(exceptions.Register(BPersonName("Doe^Jane"), "M1", "ORG", "P1"));
  // This lands on the entry made by the line above, so that entry now holds two keys, P1 and P7.
  // GetRegisteredKeys returns them together, whichever spelling of the name is used.
  EXPECT_TRUE(exceptions.Register(BPersonName("Doe^Jane^^^"), "M1", "ORG", "P7"));
  // An empty key is refused here as well and adds nothing to the entry, which still has its two
  // keys below.
  EXPECT_FALSE(exceptions.Register(BPersonName("Doe^Jane"), "M1", "ORG", ""));
  EXPECT_TRUE(exceptions.IsRegistered(BPersonName("Doe^Jane^^^"), "M1", "ORG"));
  EXPECT_EQ(exceptions.GetRegisteredKeys(BPersonName("Doe^Jane"), "M1", "ORG"), std::set<std::string>({"P1", "P7"}));
  EXPECT_FALSE(exceptions.IsRegistered(BPersonName("Doe^Janet"), "M1", "ORG"));
  EXPECT_FALSE(exceptions.IsRegistered(BPersonName("Doe^Jane"), "M1", "ORG2"));
  // Patient ids are compared with case, so m1 is not M1.
  EXPECT_FALSE(exceptions.IsRegistered(BPersonName("Doe^Jane"), "m1", "ORG"));
  EXPECT_FALSE(exceptions.IsRegisteredSkipped(BPersonName("Doe^Jane"), "M1", "ORG"));
  // Skipping an exception patient takes no key, since name, id and organisation identify the
  // entry.
  EXPECT_TRUE(exceptions.RegisterSkipped(BPersonName("Roe^Ann"), "M2", "ORG"));
  EXPECT_TRUE(exceptions.IsRegisteredSkipped(BPersonName("Roe^Ann"), "M2", "ORG"));
  EXPECT_FALSE(exceptions.IsRegistered(BPersonName("Roe^Ann"), "M2", "ORG"));
  EXPECT_FALSE(patients.IsRegistered("P7"));  // the two registers are apart

  ExamLockListener a, b;
  ExamLockManager& locks = server.GetExamLockManager();
  locks.AddListener(&a);
  locks.AddListener(&a);
  locks.AddListener(&b);
  // After two adds and two removes of a, b must be the sole listener left. That holds whether a
  // repeated add is ignored or counted, and in the first case the second remove has to be
  // harmless.
  locks.RemoveListener(&a);
  locks.RemoveListener(&a);
  EXPECT_EQ(locks.Listeners(), std::vector<ExamLockListener*>{&b});
}

}  // namespace

namespace {

TEST(PerfScopedFunctionTimer, LogsTheScopeWhenItEnds) {
  TestSupport::LogCapture log;
  {
    // The inner block ends the timer's life before the log is checked. Nothing may be logged while
    // the timer is still running, as the check inside the block shows.
    PerfScopedFunctionTimer timer("CProductManager::GetMetaData", "ProductManager.cpp", 42);
    EXPECT_FALSE(log.Contains("GetMetaData"));
  }
  // The expected text stops before the duration, which differs from run to run.
  EXPECT_TRUE(log.Contains("(ProductManager.cpp:42) PerfScopedFunctionTimer: CProductManager::GetMetaData took "))
      << log.Text();
}

}  // namespace
