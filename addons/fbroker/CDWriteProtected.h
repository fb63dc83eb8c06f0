// The disc writer of a sandboxed viewer: a CDExpService whose operations go
// to the disc writer the file broker drives (DiscHost.h). The broker's
// events arrive as messages on the set's connection, for the writer
// registered last on it only; a worker thread of this object fetches each
// event's data from the broker and posts the event to the observers, in the
// order the broker signalled them, so the caller sees what the host's own
// writer would show:
//   1       null payload, no data fetched
//   2 3 6 7 the record's first value, as the payload pointer's value
//   4       a CDProgress of the record's first value as its kind, then its
//           third and its second value
//   5       a CDResult of the record's first and second value
// The CDProgress and CDResult belong to this object and are freed once the
// observers have had them: an observer that keeps one copies it.
// Observers run on the worker thread. Destruction unregisters, stops the
// worker and waits for it before anything it uses goes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addons/fbroker/CDExpService.h"

class FileBrkSecurityAttributes;

namespace Platform {
class LocalCallConnection;
}

namespace FileBroker {

// Where the broker's event messages on a connection go: the writer attached
// last. Once Detach returns no event reaches the writer it detached.
class FBROKER_EXPORT DiscEventChannel {
 public:
  void Attach(std::function<void(int32_t)> sink);
  void Detach();
  void Deliver(int32_t event);

 private:
  std::mutex lock_;
  std::function<void(int32_t)> sink_;
};

}  // namespace FileBroker

class FBROKER_EXPORT CDWriteProtected : public CDExpService {
 public:
  CDWriteProtected(std::shared_ptr<Platform::LocalCallConnection> broker,
                   std::shared_ptr<FileBroker::DiscEventChannel> events);
  ~CDWriteProtected() override;

  // Starts the worker and registers with the broker: true when the broker
  // took the registration. After a failed start the queries answer false or
  // CD::eFailure (GetDriveAvailSpace gives 0 space).
  //
  // Each start operation ends with the result event (CD::eResultEvent):
  // the broker's, or, when the broker cannot be reached or refuses the start,
  // this object's own CDResult of CD::eFailure and the operation, on the
  // worker thread (on the caller's when there is none).
  bool Start(FileBrkSecurityAttributes* attributes);

  bool IsValid() const override;
  CD::EError SetDrive(const std::string& drive) override;
  CD::EError GetDrive(std::string& drive) override;
  CD::EError GetDriveAvailSpace(uint64_t& space) override;
  CD::EError ValidateDrive() override;
  void StartGetDriveAvailSpace() override;
  void StartValidateDrive() override;
  // The flag travels as 1 or 0.
  void StartBurn(const std::string& text, bool flag) override;
  void StartErase(bool flag) override;
  void Cancel() override;
  void Stop() override;

 private:
  // The call's answer; false when none came or its status is not 0. The
  // arguments are values already in payload form, sent after the tag.
  bool Ask(uint16_t method, const std::vector<char>& arguments, std::vector<char>& response) const;
  void Tell(uint16_t method, const std::vector<char>& arguments = {});
  // Asks the broker to start the operation; see the result event above.
  void StartOperation(uint16_t method, CD::EOperation operation, const std::vector<char>& arguments = {});
  void Relay();

  std::shared_ptr<Platform::LocalCallConnection> broker_;
  std::shared_ptr<FileBroker::DiscEventChannel> events_;
  std::string tag_;
  bool registered_ = false;

  std::mutex queueLock_;
  std::condition_variable queued_;
  std::deque<int32_t> queue_;
  bool stop_ = false;
  std::thread worker_;
};
