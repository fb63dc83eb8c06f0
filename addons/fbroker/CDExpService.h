// The disc-export service the file broker's manager hands out: the disc
// writer's interface, an observable whose observers learn about progress
// and results through events 1 to 7. The host's own writer (in-process,
// SetDiscWriterFactory) and the brokered writer of a sandboxed viewer
// implement it; this base is the stand-in writer of a process without one:
// it has no drive, so its queries answer CD::eNoDriveAvailable and each
// start operation answers at once, on the caller's thread, with the result
// event (CD::eResultEvent) whose CDResult holds CD::eNoDriveAvailable and
// the operation it ends; the CDResult lives for that delivery only. A
// caller waiting for a burn's end therefore learns that there is no drive
// instead of waiting for ever. Disc export needs a disc writer from the host
// (SetDiscWriterFactory, or the broker program's disc host). The manager
// owns the service: at most one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "addons/fbroker/FBrokerExport.h"
#include "basekit/Base/Tasks/Observer.h"

namespace CD {

// The disc writer's error values: 0 success; the rest are the writer's own.
enum EError : int32_t {
  eSuccess = 0,
  // A query that could not be answered (also: the broker could not be asked).
  eFailure = 1,
  eNoDriveAvailable = 2,
};

// The kind of a progress report; its values are the writer's own.
enum EProgressType : uint32_t {};

// The observer event that carries a CDResult: its first value a CD::EError,
// its second the operation that ended (EOperation), as the stand-in writer
// and the broker program's writer without a drive send it.
constexpr unsigned eResultEvent = 5;
enum EOperation : int32_t {
  eGetDriveAvailSpaceOperation = 1,
  eValidateDriveOperation = 2,
  eBurnOperation = 3,
  eEraseOperation = 4,
};

}  // namespace CD

// A progress report (the payload of event 4): its kind and two numbers.
class FBROKER_EXPORT CDProgress {
 public:
  CDProgress(CD::EProgressType type, uint32_t first, uint32_t second) : type_(type), first_(first), second_(second) {}
  CD::EProgressType Type() const { return type_; }
  uint32_t First() const { return first_; }
  uint32_t Second() const { return second_; }

 private:
  CD::EProgressType type_;
  uint32_t first_, second_;
};

// A result (the payload of event 5): two numbers.
class FBROKER_EXPORT CDResult {
 public:
  CDResult(int32_t first, int32_t second) : first_(first), second_(second) {}
  virtual ~CDResult() = default;
  int32_t First() const { return first_; }
  int32_t Second() const { return second_; }

 private:
  int32_t first_, second_;
};

class FBROKER_EXPORT CDExpService : public Observable {
 public:
  // `name` is not copied: a literal.
  explicit CDExpService(const char* name = "CDExpManager") : Observable(name) {}
  ~CDExpService() override = default;
  CDExpService(const CDExpService&) = delete;
  CDExpService& operator=(const CDExpService&) = delete;

  std::string Name() const { return GetpName(); }

  virtual bool IsValid() const { return false; }
  virtual CD::EError SetDrive(const std::string&) { return CD::eNoDriveAvailable; }
  // The drive name is replaced by the writer's ("" when it has none).
  virtual CD::EError GetDrive(std::string& drive) {
    drive.clear();
    return CD::eNoDriveAvailable;
  }
  virtual CD::EError GetDriveAvailSpace(uint64_t& space) {
    space = 0;
    return CD::eNoDriveAvailable;
  }
  virtual CD::EError ValidateDrive() { return CD::eNoDriveAvailable; }
  // What follows a start operation arrives as observer events.
  virtual void StartGetDriveAvailSpace() { AnswerNoDrive(CD::eGetDriveAvailSpaceOperation); }
  virtual void StartValidateDrive() { AnswerNoDrive(CD::eValidateDriveOperation); }
  virtual void StartBurn(const std::string&, bool) { AnswerNoDrive(CD::eBurnOperation); }
  virtual void StartErase(bool) { AnswerNoDrive(CD::eEraseOperation); }
  virtual void Cancel() {}
  virtual void Stop() {}

 private:
  void AnswerNoDrive(CD::EOperation operation) {
    CDResult result(CD::eNoDriveAvailable, operation);
    PostEvent(CD::eResultEvent, &result);
  }
};

namespace FileBroker {

// Makes the host's in-process disc writer; set once at start-up. Without
// one the direct set hands out the stand-in writer (CDExpService itself).
using DiscWriterFactory = std::function<std::unique_ptr<CDExpService>()>;
FBROKER_EXPORT void SetDiscWriterFactory(DiscWriterFactory factory);

}  // namespace FileBroker
