#include "addons/fbroker/Internals/BrokerDisc.h"

#include <string>

#include "addons/fbroker/Internals/BrokerProtocol.h"
#include "platform/Com.h"
#include "platform/LocalCall.h"

namespace FileBroker {

using namespace Protocol;

bool ServeDiscRequest(IDiscHost* host, uint16_t method, ACE_InputCDR& in, ACE_OutputCDR& out,
                      const std::weak_ptr<Platform::LocalCallConnection>& caller) {
  std::string tag;
  if (!host || method < kCDRegister || method > kCDStartErase || !ReadString(in, tag)) return false;
  int32_t error = 0;
  switch (method) {
    case kCDRegister:
      // The events go to this connection only, and never keep it open.
      out.write_long(host->Register([caller](int32_t event) {
        const std::shared_ptr<Platform::LocalCallConnection> channel = caller.lock();
        if (!channel) return;
        ACE_OutputCDR message;
        message.write_long(event);
        Platform::LocalCallConnection::Bytes ignored;
        channel->Call(kCDEvent, BytesOf(message), ignored, kDiscTimeoutMs);
      }));
      return true;
    case kCDUnregister:
      out.write_long(host->Unregister());
      return true;
    case kCDCancel:
      out.write_long(host->Cancel());
      return true;
    case kCDStop:
      out.write_long(host->Stop());
      return true;
    case kCDValidateDrive: {
      const int32_t status = host->ValidateDrive(error);
      out.write_long(status);
      out.write_long(error);
      return true;
    }
    case kCDStartBurn: {
      std::string text;
      ACE_CDR::ULong flag = 0;
      if (!ReadString(in, text) || !in.read_ulong(flag)) return false;
      out.write_long(host->StartBurn(text, flag));
      return true;
    }
    case kCDSetDrive: {
      std::string drive;
      if (!ReadString(in, drive)) return false;
      const int32_t status = host->SetDrive(drive, error);
      out.write_long(status);
      out.write_long(error);
      return true;
    }
    case kCDGetDriveAvailSpace: {
      uint64_t space = 0;
      const int32_t status = host->GetDriveAvailSpace(space, error);
      out.write_long(status);
      out.write_ulonglong(space);
      out.write_long(error);
      return true;
    }
    case kCDGetEventData: {
      ACE_CDR::Long event = 0;
      if (!in.read_long(event)) return false;
      uint32_t record[3] = {0, 0, 0};
      out.write_long(event >= 2 && event <= 7 ? host->GetEventData(event, record) : Platform::E_FAIL);
      for (uint32_t value : record) out.write_ulong(value);
      return true;
    }
    case kCDIsValid: {
      uint32_t flag = 0;
      const int32_t status = host->IsValid(flag);
      out.write_long(status);
      out.write_ulong(flag);
      return true;
    }
    case kCDGetDrive: {
      std::string drive;
      const int32_t status = host->GetDrive(drive, error);
      out.write_long(status);
      WriteString(out, drive);
      out.write_long(error);
      return true;
    }
    case kCDStartGetDriveAvailSpace:
      out.write_long(host->StartGetDriveAvailSpace());
      return true;
    case kCDStartValidateDrive:
      out.write_long(host->StartValidateDrive());
      return true;
    case kCDStartErase: {
      ACE_CDR::ULong flag = 0;
      if (!in.read_ulong(flag)) return false;
      out.write_long(host->StartErase(flag));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace FileBroker
