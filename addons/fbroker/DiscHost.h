// The disc writer the file broker drives for a sandboxed viewer's brokered
// disc export (CDWriteProtected.h). The broker program's host hands one in
// (FileBrokerServer); the library borrows it. Every method answers an
// HRESULT (0 when the call worked); the writer's own error values come back
// through `error`. Register gives the writer the way to signal events 1 to 7
// to the viewer that registered last; Unregister takes it back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "addons/fbroker/FBrokerExport.h"

namespace FileBroker {

class FBROKER_EXPORT IDiscHost {
 public:
  // Signals one event (1 to 7) to the registered viewer; returns once the
  // viewer has it queued, or at once when it has gone.
  using Signal = std::function<void(int32_t event)>;

  virtual ~IDiscHost() = default;
  virtual int32_t Register(Signal signal) = 0;
  virtual int32_t Unregister() = 0;
  virtual int32_t Cancel() = 0;
  virtual int32_t Stop() = 0;
  virtual int32_t ValidateDrive(int32_t& error) = 0;
  virtual int32_t StartBurn(const std::string& text, uint32_t flag) = 0;
  virtual int32_t SetDrive(const std::string& drive, int32_t& error) = 0;
  virtual int32_t GetDriveAvailSpace(uint64_t& space, int32_t& error) = 0;
  // The three values of event 2 to 7's record.
  virtual int32_t GetEventData(int32_t event, uint32_t record[3]) = 0;
  virtual int32_t IsValid(uint32_t& flag) = 0;
  virtual int32_t GetDrive(std::string& drive, int32_t& error) = 0;
  virtual int32_t StartGetDriveAvailSpace() = 0;
  virtual int32_t StartValidateDrive() = 0;
  virtual int32_t StartErase(uint32_t flag) = 0;
};

}  // namespace FileBroker
