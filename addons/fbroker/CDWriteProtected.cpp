/*
 * Carries a disc writer's operations to the broker and brings its events back to the observers.
 * Operations pass through Ask, which puts the caller tag before the arguments and checks the
 * status; StartOperation supplies a failure result when Ask fails. Events go the other way: the
 * channel's sink queues their numbers, and Relay, on the worker thread, fetches their data through
 * Ask and posts them. queueLock_ guards the queue and stop_. Start sets the tag and the worker the
 * rest relies on, so it comes first.
 */
#include "addons/fbroker/CDWriteProtected.h"

#include <array>

#include "addons/fbroker/FileBrkSecurityAttributes.h"
#include "addons/fbroker/Internals/BrokerProtocol.h"
#include "platform/Com.h"
#include "platform/LocalCall.h"

using Bytes = Platform::LocalCallConnection::Bytes;
using namespace FileBroker::Protocol;
using Calpeno::Payload::EncodePayload;
using Calpeno::Payload::PayloadReader;

namespace FileBroker {

void DiscEventChannel::Attach(std::function<void(int32_t)> sink) {
  std::lock_guard<std::mutex> hold(lock_);
  sink_ = std::move(sink);
}

void DiscEventChannel::Detach() {
  std::lock_guard<std::mutex> hold(lock_);
  sink_ = nullptr;
}

// The sink runs with lock_ held, which makes Detach wait for a delivery under way. A sink must not
// call back into the channel: the mutex is not recursive.
void DiscEventChannel::Deliver(int32_t event) {
  std::lock_guard<std::mutex> hold(lock_);
  if (sink_) sink_(event);
}

}  // namespace FileBroker

CDWriteProtected::CDWriteProtected(std::shared_ptr<Platform::LocalCallConnection> broker,
                                   std::shared_ptr<FileBroker::DiscEventChannel> events)
    : CDExpService("CDExpManager"), broker_(std::move(broker)), events_(std::move(events)) {}

// Detach comes before the stop, so that no new event reaches the queue of an object about to go.
// Events still queued are dropped.
CDWriteProtected::~CDWriteProtected() {
  if (registered_) Tell(kCDUnregister);
  if (worker_.joinable()) {
    if (events_) events_->Detach();
    {
      std::lock_guard<std::mutex> hold(queueLock_);
      // Set under the lock: otherwise the worker could see stop_ false, miss the notification and
      // sleep on, and join would not return.
      stop_ = true;
    }
    queued_.notify_one();
    // The worker may be fetching data or delivering an event: both end (a
    // call is bounded, and a connection that closes fails it at once).
    worker_.join();
  }
}

// A second call while the worker exists answers false. A refused registration leaves the worker
// running, so later start failures are still posted from it.
bool CDWriteProtected::Start(FileBrkSecurityAttributes* attributes) {
  if (!broker_ || !events_ || worker_.joinable()) return false;
  tag_ = attributes ? attributes->callerId : std::string();
  // Attached before registering, so that an event signalled at once finds the queue. The sink only
  // queues, which keeps the channel's lock short.
  events_->Attach([this](int32_t event) {
    {
      std::lock_guard<std::mutex> hold(queueLock_);
      queue_.push_back(event);
    }
    queued_.notify_one();
  });
  worker_ = std::thread([this] { Relay(); });
  Bytes response;
  registered_ = Ask(kCDRegister, {}, response);
  return registered_;
}

bool CDWriteProtected::Ask(uint16_t method, const Bytes& arguments, Bytes& response) const {
  if (!broker_) return false;
  // Values follow one another unpadded: the tag's bytes and the arguments'
  // make one request.
  Bytes request = EncodePayload(tag_);
  request.insert(request.end(), arguments.begin(), arguments.end());
  if (!broker_->Call(method, request, response, kDiscTimeoutMs)) return false;
  int32_t status = Platform::E_FAIL;
  // A response too short to hold a status counts as a failure too.
  return PayloadReader(response, Limits()).Get(status) && status == Platform::S_OK;
}

void CDWriteProtected::Tell(uint16_t method, const Bytes& arguments) {
  Bytes response;
  Ask(method, arguments, response);
}

bool CDWriteProtected::IsValid() const {
  Bytes response;
  uint32_t flag = 0;
  return Ask(kCDIsValid, {}, response) && ReadAnswer(response, flag) && flag != 0;
}

CD::EError CDWriteProtected::SetDrive(const std::string& drive) {
  Bytes response;
  int32_t error = 0;
  if (!Ask(kCDSetDrive, EncodePayload(drive), response) || !ReadAnswer(response, error)) return CD::eFailure;
  return static_cast<CD::EError>(error);
}

CD::EError CDWriteProtected::GetDrive(std::string& drive) {
  Bytes response;
  std::string named;
  int32_t error = 0;
  if (!Ask(kCDGetDrive, {}, response) || !ReadAnswer(response, named, error)) return CD::eFailure;
  drive = named;
  return static_cast<CD::EError>(error);
}

CD::EError CDWriteProtected::GetDriveAvailSpace(uint64_t& space) {
  Bytes response;
  uint64_t available = 0;
  int32_t error = 0;
  const bool answered = Ask(kCDGetDriveAvailSpace, {}, response) && ReadAnswer(response, available, error);
  // Without an answer there is no space to write to, as the stand-in says.
  space = answered ? available : 0;
  return answered ? static_cast<CD::EError>(error) : CD::eFailure;
}

CD::EError CDWriteProtected::ValidateDrive() {
  Bytes response;
  int32_t error = 0;
  if (!Ask(kCDValidateDrive, {}, response) || !ReadAnswer(response, error)) return CD::eFailure;
  return static_cast<CD::EError>(error);
}

void CDWriteProtected::StartOperation(uint16_t method, CD::EOperation operation, const Bytes& arguments) {
  Bytes response;
  if (Ask(method, arguments, response)) return;  // the broker's events follow
  // No broker took the start, so none will end it: the failure is this
  // object's own result event, behind whatever the worker still has to post.
  if (worker_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(queueLock_);
      // The sign marks a failure of this object's own: eBurnOperation, 3, is queued as -3, and
      // Relay turns it into CDResult(1, 3). The broker's events are 1 to 7, so the two cannot be
      // confused.
      queue_.push_back(-static_cast<int32_t>(operation));
    }
    queued_.notify_one();
    return;
  }
  CDResult result(CD::eFailure, operation);
  PostEvent(CD::eResultEvent, &result);
}

void CDWriteProtected::StartGetDriveAvailSpace() {
  StartOperation(kCDStartGetDriveAvailSpace, CD::eGetDriveAvailSpaceOperation);
}
void CDWriteProtected::StartValidateDrive() { StartOperation(kCDStartValidateDrive, CD::eValidateDriveOperation); }

void CDWriteProtected::StartBurn(const std::string& text, bool flag) {
  StartOperation(kCDStartBurn, CD::eBurnOperation, EncodePayload(text, static_cast<uint32_t>(flag ? 1 : 0)));
}

void CDWriteProtected::StartErase(bool flag) {
  StartOperation(kCDStartErase, CD::eEraseOperation, EncodePayload(static_cast<uint32_t>(flag ? 1 : 0)));
}

void CDWriteProtected::Cancel() { Tell(kCDCancel); }
void CDWriteProtected::Stop() { Tell(kCDStop); }

void CDWriteProtected::Relay() {
  for (;;) {
    int32_t event = 0;
    {
      std::unique_lock<std::mutex> hold(queueLock_);
      queued_.wait(hold, [this] { return stop_ || !queue_.empty(); });
      // The queue's lock ends with this block, before the fetch and the posting, so neither the
      // sink nor StartOperation waits for a broker call.
      if (stop_) return;
      event = queue_.front();
      queue_.pop_front();
    }
    if (event < 0) {  // a start no broker took: its failure (StartOperation)
      CDResult failed(CD::eFailure, -event);
      PostEvent(CD::eResultEvent, &failed);
      continue;
    }
    if (event == 1) {
      PostEvent(1, nullptr);
      continue;
    }
    // Other numbers, such as 0 or 8, are dropped without asking the broker.
    if (event < 2 || event > 7) continue;
    // A fetch that fails leaves the record zeroed; the event still goes out.
    uint32_t record[3] = {0, 0, 0};
    Bytes response;
    std::array<uint32_t, 3> values = {0, 0, 0};
    if (Ask(kCDGetEventData, EncodePayload(event), response) && ReadAnswer(response, values))
      for (int i = 0; i < 3; ++i) record[i] = values[i];
    if (event == 4) {
      CDProgress progress(static_cast<CD::EProgressType>(record[0]), record[2], record[1]);
      PostEvent(4, &progress);
    } else if (event == 5) {
      CDResult result(static_cast<int32_t>(record[0]), static_cast<int32_t>(record[1]));
      PostEvent(5, &result);
    } else {
      // The number itself becomes the pointer: a first value of 9 arrives as address 9, a failed
      // fetch as null. Observers convert it back and must not dereference it.
      PostEvent(static_cast<unsigned>(event), reinterpret_cast<void*>(static_cast<uintptr_t>(record[0])));
    }
  }
}
