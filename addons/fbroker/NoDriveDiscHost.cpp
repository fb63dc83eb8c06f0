/*
 * Answers for a disc writer that does not exist. Queries return at once, while a start call only
 * puts its operation in pending_. The host's thread moves each operation from pending_ to
 * signalled_ and calls the registered signal, and GetEventData takes the record from signalled_.
 * lock_ guards the signal, both queues and the stop flag, and is not held during the signal.
 */
#include "addons/fbroker/NoDriveDiscHost.h"

#include "addons/fbroker/CDExpService.h"
#include "platform/Com.h"

namespace FileBroker {

// The thread uses the lock, the condition and the queues at once, so deliverer_ has to stay the
// last member declared.
NoDriveDiscHost::NoDriveDiscHost() : deliverer_(&NoDriveDiscHost::Deliver, this) {}

NoDriveDiscHost::~NoDriveDiscHost() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Set under the lock, or the thread could test the flag just before and then sleep through the
    // wake-up.
    stopping_ = true;
  }
  wake_.notify_all();
  deliverer_.join();
}

int32_t NoDriveDiscHost::Register(Signal signal) {
  std::lock_guard<std::mutex> hold(lock_);
  signal_ = std::move(signal);
  pending_.clear();
  signalled_.clear();
  return Platform::S_OK;
}

int32_t NoDriveDiscHost::Unregister() {
  std::lock_guard<std::mutex> hold(lock_);
  signal_ = nullptr;
  pending_.clear();
  signalled_.clear();
  return Platform::S_OK;
}

int32_t NoDriveDiscHost::Cancel() { return Platform::S_OK; }
int32_t NoDriveDiscHost::Stop() { return Platform::S_OK; }

int32_t NoDriveDiscHost::ValidateDrive(int32_t& error) {
  error = CD::eNoDriveAvailable;
  return Platform::S_OK;
}

int32_t NoDriveDiscHost::SetDrive(const std::string&, int32_t& error) {
  error = CD::eNoDriveAvailable;
  return Platform::S_OK;
}

int32_t NoDriveDiscHost::GetDriveAvailSpace(uint64_t& space, int32_t& error) {
  space = 0;
  error = CD::eNoDriveAvailable;
  return Platform::S_OK;
}

int32_t NoDriveDiscHost::IsValid(uint32_t& flag) {
  flag = 0;
  return Platform::S_OK;
}

int32_t NoDriveDiscHost::GetDrive(std::string& drive, int32_t& error) {
  drive.clear();
  error = CD::eNoDriveAvailable;
  return Platform::S_OK;
}

int32_t NoDriveDiscHost::GetEventData(int32_t event, uint32_t record[3]) {
  record[0] = record[1] = record[2] = 0;
  std::lock_guard<std::mutex> hold(lock_);
  if (event != static_cast<int32_t>(CD::eResultEvent) || signalled_.empty()) return Platform::E_FAIL;
  // After one StartErase the first call gives eNoDriveAvailable, eEraseOperation, 0; a second
  // finds the queue empty and fails.
  record[0] = static_cast<uint32_t>(CD::eNoDriveAvailable);
  record[1] = static_cast<uint32_t>(signalled_.front());
  signalled_.pop_front();
  return Platform::S_OK;
}

int32_t NoDriveDiscHost::StartBurn(const std::string&, uint32_t) { return Answer(CD::eBurnOperation); }
int32_t NoDriveDiscHost::StartGetDriveAvailSpace() { return Answer(CD::eGetDriveAvailSpaceOperation); }
int32_t NoDriveDiscHost::StartValidateDrive() { return Answer(CD::eValidateDriveOperation); }
int32_t NoDriveDiscHost::StartErase(uint32_t) { return Answer(CD::eEraseOperation); }

int32_t NoDriveDiscHost::Answer(int32_t operation) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!signal_) return Platform::S_OK;  // nobody to tell
    pending_.push_back(operation);
  }
  wake_.notify_all();
  return Platform::S_OK;
}

void NoDriveDiscHost::Deliver() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    // Moved before the signal goes out, so a GetEventData made from within it finds the record.
    signalled_.push_back(pending_.front());
    pending_.pop_front();
    // The signal waits for the viewer to queue the event: not under the lock,
    // so the viewer's GetEventData is served meanwhile.
    Signal signal = signal_;
    hold.unlock();
    if (signal) signal(static_cast<int32_t>(CD::eResultEvent));
    hold.lock();
  }
}

}  // namespace FileBroker
