#include "addons/fbroker/Internals/BrokerDisc.h"

#include <array>
#include <optional>
#include <string>

#include "addons/fbroker/Internals/BrokerProtocol.h"
#include "platform/Com.h"
#include "platform/LocalCall.h"

namespace FileBroker {

using namespace Protocol;
using Calpeno::Payload::EncodePayload;

namespace {

// What one request of the disc export gives back (its whole answer), or
// nothing when the request is malformed.
std::optional<std::vector<char>> Perform(IDiscHost& host, uint16_t method, Calpeno::Payload::PayloadReader& in,
                                         const std::weak_ptr<Platform::LocalCallConnection>& caller) {
  const auto whole = [&in](auto&... values) { return in.Get(values...) && in.Whole(); };
  int32_t error = 0;
  switch (method) {
    case kCDRegister:
      if (!whole()) return std::nullopt;
      // The events go to this connection only, and never keep it open.
      return EncodePayload(host.Register([caller](int32_t event) {
        const std::shared_ptr<Platform::LocalCallConnection> channel = caller.lock();
        if (!channel) return;
        Platform::LocalCallConnection::Bytes ignored;
        channel->Call(kCDEvent, EncodePayload(event), ignored, kDiscTimeoutMs);
      }));
    case kCDUnregister:
      if (!whole()) return std::nullopt;
      return EncodePayload(host.Unregister());
    case kCDCancel:
      if (!whole()) return std::nullopt;
      return EncodePayload(host.Cancel());
    case kCDStop:
      if (!whole()) return std::nullopt;
      return EncodePayload(host.Stop());
    case kCDValidateDrive: {
      if (!whole()) return std::nullopt;
      const int32_t status = host.ValidateDrive(error);
      return EncodePayload(status, error);
    }
    case kCDStartBurn: {
      std::string text;
      uint32_t flag = 0;
      if (!whole(text, flag)) return std::nullopt;
      return EncodePayload(host.StartBurn(text, flag));
    }
    case kCDSetDrive: {
      std::string drive;
      if (!whole(drive)) return std::nullopt;
      const int32_t status = host.SetDrive(drive, error);
      return EncodePayload(status, error);
    }
    case kCDGetDriveAvailSpace: {
      if (!whole()) return std::nullopt;
      uint64_t space = 0;
      const int32_t status = host.GetDriveAvailSpace(space, error);
      return EncodePayload(status, space, error);
    }
    case kCDGetEventData: {
      int32_t event = 0;
      if (!whole(event)) return std::nullopt;
      std::array<uint32_t, 3> record = {0, 0, 0};
      const int32_t status = event >= 2 && event <= 7 ? host.GetEventData(event, record.data()) : Platform::E_FAIL;
      return EncodePayload(status, record);
    }
    case kCDIsValid: {
      if (!whole()) return std::nullopt;
      uint32_t flag = 0;
      const int32_t status = host.IsValid(flag);
      return EncodePayload(status, flag);
    }
    case kCDGetDrive: {
      if (!whole()) return std::nullopt;
      std::string drive;
      const int32_t status = host.GetDrive(drive, error);
      return EncodePayload(status, drive, error);
    }
    case kCDStartGetDriveAvailSpace:
      if (!whole()) return std::nullopt;
      return EncodePayload(host.StartGetDriveAvailSpace());
    case kCDStartValidateDrive:
      if (!whole()) return std::nullopt;
      return EncodePayload(host.StartValidateDrive());
    case kCDStartErase: {
      uint32_t flag = 0;
      if (!whole(flag)) return std::nullopt;
      return EncodePayload(host.StartErase(flag));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

bool ServeDiscRequest(IDiscHost* host, uint16_t method, const std::vector<char>& payload, std::vector<char>& answer,
                      const std::weak_ptr<Platform::LocalCallConnection>& caller) {
  if (!host || method < kCDRegister || method > kCDStartErase) return false;
  Calpeno::Payload::PayloadReader in(payload, Limits());
  std::string tag;
  if (!in.Get(tag)) return false;
  std::optional<std::vector<char>> made = Perform(*host, method, in, caller);
  if (!made) return false;
  answer = std::move(*made);
  return true;
}

}  // namespace FileBroker
