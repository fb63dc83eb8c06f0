// The disc writer of a sandboxed viewer against a broker whose disc host is
// scripted by the test: the operations, and events 1 to 7 relayed to the
// observers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addons/fbroker/CDWriteProtected.h"
#include "addons/fbroker/FileBrokerServer.h"
#include "addons/fbroker/IOManager.h"
#include "addons/fbroker/NoDriveDiscHost.h"
#include "addons/fbroker/tests/ManagerTestKit.h"
#include "platform/Com.h"

namespace {

using FileBrokerTesting::Released;
using TestSupport::ScopedVariable;

// Tests the disc writer that the manager gives a sandboxed viewer, mostly against a broker in the
// test's own process. Calls go from the writer through the broker to a disc host, and the scripted
// one logs them and answers with preset values. Events go the other way: the script fires the
// signal it was registered with, the event's record is fetched from it, and the observers get the
// payload. Since events may arrive on another thread, the log and the observer's list are locked,
// and tests wait for a number of events before comparing. The later tests compare how the four
// start operations end without a broker, after its end and without a drive.
class ScriptedDisc : public FileBroker::IDiscHost {
 public:
  // The status tells whether the call itself worked, while the error is the writer's own answer.
  // With S_OK and error 7 SetDrive gives 7; with E_FAIL it gives CD::eFailure and the 7 is lost.
  int32_t status = Platform::S_OK;
  int32_t error = 0;
  // Indexed by the event number itself, so eight rows are needed for event 7 and row 0 stays
  // unused.
  uint32_t records[8][3] = {};

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  // The signal is copied under the lock but called without it: the call can lead back to
  // GetEventData, which takes the same lock to log itself. A copy taken just before Unregister can
  // therefore still be called after it.
  void SignalEvent(int32_t event) {
    Signal signal;
    {
      std::lock_guard<std::mutex> hold(lock_);
      signal = signal_;
    }
    if (signal) signal(event);
  }

  int32_t Register(Signal signal) override {
    std::lock_guard<std::mutex> hold(lock_);
    signal_ = std::move(signal);
    calls_.push_back("register");
    return status;
  }
  int32_t Unregister() override {
    std::lock_guard<std::mutex> hold(lock_);
    signal_ = nullptr;
    calls_.push_back("unregister");
    return status;
  }
  int32_t Cancel() override { return Record("cancel"); }
  int32_t Stop() override { return Record("stop"); }
  int32_t ValidateDrive(int32_t& out) override {
    // Set whatever the status is, so a test can show that a failed status wins over the error.
    out = error;
    return Record("validate");
  }
  int32_t StartBurn(const std::string& text, uint32_t flag) override {
    return Record("burn " + text + " " + std::to_string(flag));
  }
  int32_t SetDrive(const std::string& drive, int32_t& out) override {
    out = error;
    return Record("set " + drive);
  }
  int32_t GetDriveAvailSpace(uint64_t& space, int32_t& out) override {
    space = 700ull << 20;
    out = error;
    return Record("space");
  }
  int32_t GetEventData(int32_t event, uint32_t record[3]) override {
    // There is no range check: the event must be 0 to 7.
    for (int i = 0; i < 3; ++i) record[i] = records[event][i];
    return Record("data " + std::to_string(event));
  }
  int32_t IsValid(uint32_t& flag) override {
    flag = 1;
    return Record("valid");
  }
  int32_t GetDrive(std::string& drive, int32_t& out) override {
    drive = "/dev/sr0";
    out = error;
    return Record("get");
  }
  int32_t StartGetDriveAvailSpace() override { return Record("start space"); }
  int32_t StartValidateDrive() override { return Record("start validate"); }
  int32_t StartErase(uint32_t flag) override { return Record("erase " + std::to_string(flag)); }

 private:
  int32_t Record(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(call);
    return status;
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
  Signal signal_;
};

// Writes down each event and a copy of its payload.
class RecordingObserver : public Observer {
 public:
  RecordingObserver() : Observer("disc test") {}
  // Detaching here, in the derived destructor, keeps events from arriving once the list and its
  // lock are gone.
  ~RecordingObserver() override { Observer::Detach(); }

  void HandleEvent(Observable*, unsigned eventId, void* data) override {
    // Left out of the list, as it would otherwise count towards WaitFor and upset the comparisons.
    if (eventId == Observable::m_EventDetach) return;
    std::string seen = std::to_string(eventId) + ":";
    // Events 4 and 5 point to an object, which is turned into text at once so that nothing is read
    // after the call. For the others the pointer itself is the number, so a value of 0 would read
    // as "null".
    if (eventId == 4) {
      const auto* progress = static_cast<const CDProgress*>(data);
      seen += std::to_string(progress->Type()) + "," + std::to_string(progress->First()) + "," +
              std::to_string(progress->Second());
    } else if (eventId == 5) {
      const auto* result = static_cast<const CDResult*>(data);
      seen += std::to_string(result->First()) + "," + std::to_string(result->Second());
    } else {
      seen += data ? std::to_string(reinterpret_cast<uintptr_t>(data)) : "null";
    }
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(seen);
    arrived_.notify_all();
  }

  // The events once `count` have arrived (at most 30 s).
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    // A timeout is not reported here: the shorter list is returned and fails the caller's
    // comparison.
    arrived_.wait_for(hold, std::chrono::seconds(30), [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::string> events_;
};

class DiscExportTest : public ::testing::Test {
 protected:
  DiscExportTest() : broker_(nullptr, &disc_), sandboxed_("CALPENO_SANDBOXED", "1") {}

  // The order of the members matters: the broker is built after the folders and the disc it points
  // to, and is destroyed before them. Released comes last and so ends first, while the broker
  // still runs.
  FileBrokerTesting::ScopedUserFolders folders_;
  ScriptedDisc disc_;
  FileBroker::FileBrokerServer broker_;
  ScopedVariable sandboxed_;
  Released released_;
};

TEST_F(DiscExportTest, EventsOneToSevenReachTheObserversInOrderWithTheirData) {
  CDExpService* writer = IOManager::GetIOManager().GetCDExpService();
  ASSERT_NE(dynamic_cast<CDWriteProtected*>(writer), nullptr);
  RecordingObserver observer;
  observer.Observe(writer, ~0u);
  for (int event = 2; event <= 7; ++event)
    for (int i = 0; i < 3; ++i) disc_.records[event][i] = static_cast<uint32_t>(event * 10 + i + 1);

  for (int event = 1; event <= 7; ++event) disc_.SignalEvent(event);
  // Each word is event * 10 + position, so event 4 has the record 41, 42, 43. Its expected text
  // 41,43,42 shows that First() is the third word and Second() the second. Events with a single
  // value carry the first word.
  const std::vector<std::string> expected = {"1:null", "2:21", "3:31", "4:41,43,42", "5:51,52", "6:61", "7:71"};
  EXPECT_EQ(observer.WaitFor(7), expected);
  // Event 1 fetched nothing; the others their own record, in order.
  const std::vector<std::string> calls = disc_.Calls();
  // Skips the "register" that precedes the fetches.
  const std::vector<std::string> fetched(calls.begin() + 1, calls.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"data 2", "data 3", "data 4", "data 5", "data 6", "data 7"}));
  observer.Detach(writer);
}

TEST_F(DiscExportTest, OperationsReachTheBrokersWriterAndFailuresGiveOne) {
  CDExpService* writer = IOManager::GetIOManager().GetCDExpService();
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(writer->IsValid());
  disc_.error = 7;
  EXPECT_EQ(writer->SetDrive("/dev/sr1"), 7);
  std::string drive;
  EXPECT_EQ(writer->GetDrive(drive), 7);
  EXPECT_EQ(drive, "/dev/sr0");
  uint64_t space = 0;
  EXPECT_EQ(writer->GetDriveAvailSpace(space), 7);
  EXPECT_EQ(space, 700ull << 20);
  EXPECT_EQ(writer->ValidateDrive(), 7);
  writer->StartBurn("study 1", true);
  writer->StartBurn("study 2", false);
  writer->StartErase(true);
  writer->StartGetDriveAvailSpace();
  writer->StartValidateDrive();
  writer->Cancel();
  writer->Stop();
  // The start operations return nothing, so the log is the only proof that they arrived. It is
  // read without waiting, which works only if each call has reached the host before it returns.
  // "register" stands first and once, and the last number of a burn or erase is its flag.
  EXPECT_EQ(disc_.Calls(),
            (std::vector<std::string>{"register", "valid", "set /dev/sr1", "get", "space", "validate", "burn study 1 1",
                                      "burn study 2 0", "erase 1", "start space", "start validate", "cancel",
                                      "stop"}));

  // The broker's call failing: 1 and false, whatever the writer's error.
  disc_.status = Platform::E_FAIL;
  EXPECT_EQ(writer->SetDrive("/dev/sr1"), CD::eFailure);
  EXPECT_EQ(writer->ValidateDrive(), CD::eFailure);
  EXPECT_FALSE(writer->IsValid());
}

TEST_F(DiscExportTest, DestructionWhileEventsStreamUnregistersAndStopsTheWorker) {
  IOManager& manager = IOManager::GetIOManager();
  // The disc outlives the writers, so its log keeps growing: after the first round it holds one
  // "register" and one "unregister", after the fifth five of each.
  for (int round = 0; round < 5; ++round) {
    CDExpService* writer = manager.GetCDExpService();
    ASSERT_NE(writer, nullptr);
    RecordingObserver observer;
    observer.Observe(writer, ~0u);
    std::atomic<bool> stop{false};
    std::thread stream([&] {
      // Runs through 1 to 7 and over again, as 7 % 7 + 1 is 1.
      for (int event = 1; !stop; event = event % 7 + 1) disc_.SignalEvent(event);
    });
    // Twenty events are more than two full turns, so the stream is surely flowing when the writer
    // is destroyed.
    observer.WaitFor(20);
    // Destroys the writer while events keep coming.
    manager.ReleaseCDExpService();
    stop = true;
    // The thread uses `stop` by reference and must end before the round does.
    stream.join();
    const std::vector<std::string> calls = disc_.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "register"), round + 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "unregister"), round + 1);
  }
}

TEST(DiscExportWithoutWriterTest, ABrokerWithoutADiscWriterFailsEveryQuery) {
  FileBrokerTesting::ScopedUserFolders folders;
  FileBroker::FileBrokerServer broker(nullptr);
  ScopedVariable sandboxed("CALPENO_SANDBOXED", "1");
  Released released;
  CDExpService* writer = IOManager::GetIOManager().GetCDExpService();
  ASSERT_NE(writer, nullptr);
  EXPECT_FALSE(writer->IsValid());
  EXPECT_EQ(writer->SetDrive("/dev/sr0"), CD::eFailure);
  std::string drive = "kept";
  EXPECT_EQ(writer->GetDrive(drive), CD::eFailure);
  // A failed call leaves the caller's string alone, unlike the answer of a host without a drive,
  // which empties it.
  EXPECT_EQ(drive, "kept");
  writer->StartBurn("x", true);
}

// Each start operation ends with the result event saying there is no drive,
// in process (the stand-in writer) and through a broker without a writer of
// its own (as fbrokerd runs): a caller waiting for a burn's end is told.
void StartEverything(CDExpService& writer) {
  // The order of these calls sets the order of the expected answers below; change both together.
  writer.StartBurn("study", true);
  writer.StartErase(false);
  writer.StartGetDriveAvailSpace();
  writer.StartValidateDrive();
}

// Read as event 5, outcome 2 (no drive), then the operation: 3 for the burn, 4 for the erase, 1
// for the free space and 2 for the validation.
const std::vector<std::string> kNoDriveAnswers = {"5:2,3", "5:2,4", "5:2,1", "5:2,2"};

// A sandboxed viewer whose broker is not running, or went away after the
// writer registered: no start hangs; each ends with its result event saying
// it failed, and the free space asked for is none.
const std::vector<std::string> kFailedAnswers = {"5:1,3", "5:1,4", "5:1,1", "5:1,2"};

TEST(DiscExportWithoutWriterTest, WithoutABrokerEveryStartEndsWithItsFailure) {
  FileBrokerTesting::ScopedUserFolders folders;  // no fbrokerd listens there
  ScopedVariable sandboxed("CALPENO_SANDBOXED", "1");
  Released released;
  CDExpService* writer = IOManager::GetIOManager().GetCDExpService();
  ASSERT_NE(dynamic_cast<CDWriteProtected*>(writer), nullptr);
  RecordingObserver observer;
  observer.Observe(writer, ~0u);
  StartEverything(*writer);
  EXPECT_EQ(observer.WaitFor(4), kFailedAnswers);
  // Starts from a value other than 0, so the 0 below must come from the failing call.
  uint64_t space = 12345;
  EXPECT_EQ(writer->GetDriveAvailSpace(space), CD::eFailure);
  EXPECT_EQ(space, 0u);
  observer.Detach(writer);
}

TEST(DiscExportWithoutWriterTest, ABrokerThatWentAwayEndsEveryStartWithItsFailure) {
  FileBrokerTesting::ScopedUserFolders folders;
  FileBroker::NoDriveDiscHost disc;
  // Held by pointer so that the test can end the broker while the writer lives on.
  auto broker = std::make_unique<FileBroker::FileBrokerServer>(nullptr, &disc);
  ScopedVariable sandboxed("CALPENO_SANDBOXED", "1");
  Released released;
  CDExpService* writer = IOManager::GetIOManager().GetCDExpService();
  ASSERT_NE(dynamic_cast<CDWriteProtected*>(writer), nullptr);
  ASSERT_EQ(writer->ValidateDrive(), CD::eNoDriveAvailable);  // registered, answered
  broker.reset();
  // Observes only after the broker has gone, so the events seen can only come from the starts.
  RecordingObserver observer;
  observer.Observe(writer, ~0u);
  StartEverything(*writer);
  EXPECT_EQ(observer.WaitFor(4), kFailedAnswers);
  uint64_t space = 12345;
  EXPECT_EQ(writer->GetDriveAvailSpace(space), CD::eFailure);
  EXPECT_EQ(space, 0u);
  observer.Detach(writer);
}

TEST(DiscExportWithoutWriterTest, TheStandInAnswersEveryStartWithNoDrive) {
  // Used directly, with no manager, broker or sandbox variable.
  CDExpService standIn;
  RecordingObserver observer;
  observer.Observe(&standIn, ~0u);
  StartEverything(standIn);
  EXPECT_EQ(observer.WaitFor(4), kNoDriveAnswers);
  uint64_t space = 1;
  EXPECT_EQ(standIn.GetDriveAvailSpace(space), CD::eNoDriveAvailable);
  EXPECT_EQ(space, 0u);
  observer.Detach(&standIn);
}

TEST(DiscExportWithoutWriterTest, ABrokerWithoutAWriterAnswersEveryStartWithNoDrive) {
  FileBrokerTesting::ScopedUserFolders folders;
  FileBroker::NoDriveDiscHost disc;
  FileBroker::FileBrokerServer broker(nullptr, &disc);
  ScopedVariable sandboxed("CALPENO_SANDBOXED", "1");
  Released released;
  CDExpService* writer = IOManager::GetIOManager().GetCDExpService();
  ASSERT_NE(dynamic_cast<CDWriteProtected*>(writer), nullptr);
  RecordingObserver observer;
  observer.Observe(writer, ~0u);
  // The writer counts as not valid although the broker does answer its calls.
  EXPECT_FALSE(writer->IsValid());
  EXPECT_EQ(writer->ValidateDrive(), CD::eNoDriveAvailable);
  std::string drive = "old";
  EXPECT_EQ(writer->GetDrive(drive), CD::eNoDriveAvailable);
  EXPECT_EQ(drive, "");
  StartEverything(*writer);
  EXPECT_EQ(observer.WaitFor(4), kNoDriveAnswers);
  observer.Detach(writer);
}

}  // namespace
