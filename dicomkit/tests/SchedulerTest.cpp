// Handler registry and scheduler.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "dicomkit/tests/ServerTestSupport.h"
#include "platform/Files.h"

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

TEST(Scheduler, RoleThreadCount) {
  if (!getenv("CALPENO_DICOM_SCHEDULER_ROLE")) GTEST_SKIP() << "runs only as a child of Scheduler.ThreadCountIsReadAtFirstUse";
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
  const ProgramResult child = RunProgram({"env", "CALPENO_DICOM_SCHEDULER_ROLE=1", Platform::ExecutablePath(),
                                          "--gtest_filter=Scheduler.RoleThreadCount"},
                                         60);
  EXPECT_EQ(child.exitCode, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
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

TEST(Scheduler, RoleExitRightAfterStart) {
  if (!getenv("CALPENO_DICOM_SCHEDULER_EXIT_ROLE")) GTEST_SKIP() << "runs only as a child of Scheduler.AProcessMayExitRightAfterStartingIt";
  DICOM::DicomScheduler::setNumThreads(4);
  ASSERT_NE(DICOM::DicomScheduler::instance(), nullptr);
  for (int i = 0; i < 200; ++i)
    MethodRequest::Activate(Calpeno::auto_ptr<MethodRequest>(new Tick), Calpeno::NORMAL_PRIORITY);
  // Returns at once: the process exits with the workers running.
}

TEST(Scheduler, AProcessMayExitRightAfterStartingIt) {
  for (int run = 0; run < 100; ++run) {
    const ProgramResult child =
        RunProgram({"env", "CALPENO_DICOM_SCHEDULER_EXIT_ROLE=1", Platform::ExecutablePath(),
                    "--gtest_filter=Scheduler.RoleExitRightAfterStart"},
                   60);
    ASSERT_EQ(child.exitCode, 0) << "run " << run << "\n" << child.output;
  }
}
