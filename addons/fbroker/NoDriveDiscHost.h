// The disc host of a broker program that has no disc writer of its own (the
// plain fbrokerd): it tells brokered callers that there is no drive. Its
// queries answer CD::eNoDriveAvailable; each start operation is answered by
// the result event (CD::eResultEvent) whose record holds
// CD::eNoDriveAvailable and the operation, as the in-process stand-in
// writer answers (CDExpService.h). Signals go out from a thread of the host,
// after the start's own answer, one at a time in the order of the starts;
// each result's record is handed to the first GetEventData of that event
// after its signal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "addons/fbroker/DiscHost.h"
#include "addons/fbroker/FBrokerExport.h"

namespace FileBroker {

class FBROKER_EXPORT NoDriveDiscHost : public IDiscHost {
 public:
  // Throws std::system_error when its thread cannot be started.
  NoDriveDiscHost();
  ~NoDriveDiscHost() override;
  NoDriveDiscHost(const NoDriveDiscHost&) = delete;
  NoDriveDiscHost& operator=(const NoDriveDiscHost&) = delete;

  int32_t Register(Signal signal) override;
  int32_t Unregister() override;
  int32_t Cancel() override;
  int32_t Stop() override;
  int32_t ValidateDrive(int32_t& error) override;
  int32_t StartBurn(const std::string& text, uint32_t flag) override;
  int32_t SetDrive(const std::string& drive, int32_t& error) override;
  int32_t GetDriveAvailSpace(uint64_t& space, int32_t& error) override;
  int32_t GetEventData(int32_t event, uint32_t record[3]) override;
  int32_t IsValid(uint32_t& flag) override;
  int32_t GetDrive(std::string& drive, int32_t& error) override;
  int32_t StartGetDriveAvailSpace() override;
  int32_t StartValidateDrive() override;
  int32_t StartErase(uint32_t flag) override;

 private:
  int32_t Answer(int32_t operation);
  void Deliver();

  std::mutex lock_;
  std::condition_variable wake_;
  Signal signal_;
  std::deque<int32_t> pending_;    // operations whose answer is not yet signalled
  std::deque<int32_t> signalled_;  // operations signalled, their record not yet fetched
  bool stopping_ = false;
  std::thread deliverer_;
};

}  // namespace FileBroker
