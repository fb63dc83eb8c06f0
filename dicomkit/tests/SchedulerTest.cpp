// Handler registry and scheduler.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "dicomkit/tests/ServerTestSupport.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/TestKit.h"

using namespace DicomTest;

namespace {
class NamedHandler : public DICOM::DicomHandler {
 public:
  explicit NamedHandler(const char* name) : name_(name) {}
  int handle(int, int) override { return 0; }
  Ptr clone() const override { return Ptr(new NamedHandler(name_.c_str())); }
  const ACE_CString& name() const override { return name_; }

 private:
  ACE_CString name_;
};
}  // namespace

TEST(HandlerRegistry, FirstRegistrationOfAServiceStays) {
  EXPECT_EQ(DICOM::DicomHandlerFactory::create("TEST_SERVICE_NEVER_REGISTERED").get(), nullptr);
  EXPECT_TRUE(DICOM::DicomHandlerFactory::registerHandler("TEST_TWICE", DICOM::DicomHandler::Ptr(new NamedHandler("first"))));
  EXPECT_FALSE(DICOM::DicomHandlerFactory::registerHandler("TEST_TWICE", DICOM::DicomHandler::Ptr(new NamedHandler("second"))));
  DICOM::DicomHandler::Ptr a = DICOM::DicomHandlerFactory::create("TEST_TWICE");
  DICOM::DicomHandler::Ptr b = DICOM::DicomHandlerFactory::create("TEST_TWICE");
  ASSERT_NE(a.get(), nullptr);
  EXPECT_NE(a.get(), b.get());  // fresh copies
  EXPECT_STREQ(a->name().c_str(), "first");
  EXPECT_EQ(DICOM::DicomHandlerFactory::create("test_twice").get(), nullptr);  // exact names
}

// The child of ThreadCountIsReadAtFirstUse.
CALPENO_CHILD_ROLE_CHECKED(SchedulerThreadCount, "scheduler-thread-count") {
  DICOM::DicomScheduler::setNumThreads(4);
  auto other = std::async(std::launch::async, [] { return DICOM::DicomScheduler::instance(); });
  DICOM::DicomScheduler* scheduler = DICOM::DicomScheduler::instance();
  ASSERT_NE(scheduler, nullptr);
  EXPECT_EQ(other.get(), scheduler);
  EXPECT_EQ(scheduler->thr_count(), 4u);
  DICOM::DicomScheduler::setNumThreads(8);
  EXPECT_EQ(DICOM::DicomScheduler::instance()->thr_count(), 4u);
  EXPECT_STREQ(scheduler->name(), "DicomScheduler");
  scheduler->stop(false);  // the host ends the workers before the process ends
}

TEST(Scheduler, ThreadCountIsReadAtFirstUse) {
  // A process of its own: the scheduler lives as long as its process.
  const Platform::ProcessResult child = TestSupport::RunRole("scheduler-thread-count");
  EXPECT_TRUE(child.Succeeded()) << child.output;
}

namespace {
// Counts its runs; queued in numbers so that workers are busy at exit.
class Tick : public MethodRequest {
 public:
  ActiveObj* GetpActiveObject() override { return DICOM::DicomScheduler::instance(); }
  const char* Description() override { return "Tick"; }
  int Execute_i() override {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 0;
  }
};
}  // namespace

// The child of AProcessMayExitRightAfterStartingIt.
CALPENO_CHILD_ROLE_CHECKED(SchedulerExitRightAfterStart, "scheduler-exit-right-after-start") {
  DICOM::DicomScheduler::setNumThreads(4);
  ASSERT_NE(DICOM::DicomScheduler::instance(), nullptr);
  for (int i = 0; i < 200; ++i)
    MethodRequest::Activate(Calpeno::auto_ptr<MethodRequest>(new Tick), Calpeno::NORMAL_PRIORITY);
  // Returns at once: the process exits with the workers running.
}

TEST(Scheduler, AProcessMayExitRightAfterStartingIt) {
  // A sanitizer's runtime makes each start of the child cost seconds on a
  // loaded machine, and watches each exit closely: fewer runs under one.
  const int runs = *TestSupport::SanitizerName() ? 25 : 100;
  for (int run = 0; run < runs; ++run) {
    const Platform::ProcessResult child = TestSupport::RunRole("scheduler-exit-right-after-start");
    ASSERT_TRUE(child.Succeeded()) << "run " << run << "\n" << child.output;
  }
}

namespace {
// A TLS association's work still running on a worker when the process
// exits: it has started OpenSSL through the library's TLS callbacks (a
// session that fails for want of a certificate), waits until the scheduler
// is being stopped (its hang-up queued) and then needs OpenSSL once more.
std::atomic<bool> g_tlsInUse{false};
class TlsWorkAtExit : public MethodRequest {
 public:
  ActiveObj* GetpActiveObject() override { return DICOM::DicomScheduler::instance(); }
  const char* Description() override { return "TlsWorkAtExit"; }
  int Execute_i() override {
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return 0;
    dicomkit::SSLApplicationContext context;
    void* session = nullptr;
    dicomkit::SSL_Session_Start_Callback(sockets[0], 1, &context, &session);
    close(sockets[0]);
    close(sockets[1]);
    g_tlsInUse = true;
    TestSupport::WaitUntil([] { return DICOM::DicomScheduler::instance()->pending() > 0; }, 30000);
    SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
    std::printf("%s\n", tls ? "OpenSSL still usable at exit" : "OpenSSL gone at exit");
    std::fflush(stdout);
    SSL_CTX_free(tls);
    return 0;
  }
};
}  // namespace

// The child of TlsWorkRunningAtExitStillHasOpenSSL.
CALPENO_CHILD_ROLE_CHECKED(SchedulerTlsWorkAtExit, "scheduler-tls-work-at-exit") {
  DICOM::DicomScheduler::setNumThreads(1);
  ASSERT_NE(DICOM::DicomScheduler::instance(), nullptr);
  MethodRequest::Activate(Calpeno::auto_ptr<MethodRequest>(new TlsWorkAtExit), Calpeno::NORMAL_PRIORITY);
  ASSERT_TRUE(TestSupport::WaitUntil([] { return g_tlsInUse.load(); }, 30000));
  // Returns with the work running: the exit stops the scheduler.
}

// The workers are joined before OpenSSL frees its state at exit: work that
// finishes then still has OpenSSL, and each worker's OpenSSL thread state is
// freed with the worker (LeakSanitizer builds see it otherwise).
TEST(Scheduler, TlsWorkRunningAtExitStillHasOpenSSL) {
  const Platform::ProcessResult child = TestSupport::RunRole("scheduler-tls-work-at-exit", {}, 90000);
  EXPECT_TRUE(child.Succeeded()) << child.output;
  EXPECT_NE(child.output.find("OpenSSL still usable at exit"), std::string::npos) << child.output;
}
