#include "addons/fbroker/IOProtected.h"

#include <sys/stat.h>

#include "addons/fbroker/CDWriteProtected.h"
#include "addons/fbroker/CfbrokerApp.h"
#include "addons/fbroker/FileBrkSecurityAttributes.h"
#include "addons/fbroker/Internals/BrokerProtocol.h"
#include "platform/Com.h"
#include "platform/LocalCall.h"

using Bytes = Platform::LocalCallConnection::Bytes;
using namespace FileBroker::Protocol;

namespace {

// Sends a call; false when no answer came (no broker, time-out, or the
// broker's end).
bool Call(Platform::LocalCallConnection* broker, uint16_t method, const ACE_OutputCDR& request, int timeoutMs,
          Bytes& response) {
  return broker && broker->Call(method, BytesOf(request), response, timeoutMs);
}

}  // namespace

FileIOProtected::FileIOProtected(std::shared_ptr<Platform::LocalCallConnection> broker) : broker_(std::move(broker)) {}

bool FileIOProtected::Send(uint16_t method, const std::function<void(ACE_OutputCDR&)>& arguments,
                           std::vector<char>& response) {
  const FileBrkSecurityAttributes* attributes = GetFileBrkSecurityAttr();
  return CallWithTag(broker_.get(), method, attributes ? attributes->callerId : std::string(), arguments,
                     kFileTimeoutMs, response);
}

uint32_t FileIOProtected::CallForResult(uint16_t method, const std::function<void(ACE_OutputCDR&)>& arguments) {
  Bytes response;
  if (!Send(method, arguments, response)) return static_cast<uint32_t>(Platform::E_FAIL);
  ACE_InputCDR in(response.data(), response.size());
  ACE_CDR::Long status = Platform::E_FAIL, result = 0;
  if (!in.read_long(status)) return static_cast<uint32_t>(Platform::E_FAIL);
  if (status == Platform::S_OK && !in.read_long(result)) return static_cast<uint32_t>(Platform::E_FAIL);
  return static_cast<uint32_t>(result != 0 ? result : status);
}

uint32_t FileIOProtected::MoveFileLI(const std::string& source, const std::string& destination) {
  return CallForResult(kMoveFile, [&](ACE_OutputCDR& out) {
    WriteString(out, source);
    WriteString(out, destination);
  });
}

uint32_t FileIOProtected::CreateDir(const std::string& folder) {
  struct stat status {};
  if (!folder.empty() && ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return 0;
  return CallForResult(kCreateDir, [&](ACE_OutputCDR& out) { WriteString(out, folder); });
}

uint32_t FileIOProtected::DeleteDirRecursively(const std::string& folder) {
  return CallForResult(kDeleteDirRecursively, [&](ACE_OutputCDR& out) { WriteString(out, folder); });
}

uint32_t FileIOProtected::ReCreateFileLI(const std::string& file) {
  return CallForResult(kReCreateFile, [&](ACE_OutputCDR& out) { WriteString(out, file); });
}

uint32_t FileIOProtected::RegistryHKCUSetValueDWord(const std::string& key, const std::string& name, uint32_t value) {
  return CallForResult(kRegistrySetValue, [&](ACE_OutputCDR& out) {
    out.write_ulong(kCurrentUserHive);
    WriteString(out, key);
    WriteString(out, name);
    out.write_ulong(kDWordType);
    out.write_ulong(sizeof value);
    // The value's 4 bytes in this machine's order.
    WriteString(out, std::string(reinterpret_cast<const char*>(&value), sizeof value));
  });
}

bool FileIOProtected::IsDestinationWritable(const std::string& path) {
  return CallForResult(kIsDestinationWritable, [&](ACE_OutputCDR& out) { WriteString(out, path); }) == 0;
}

bool FileIOProtected::GetIEVersion(unsigned& major, unsigned& minor, unsigned& build) {
  Bytes response;
  if (!Send(kGetIEVersion, [](ACE_OutputCDR&) {}, response)) return false;
  ACE_InputCDR in(response.data(), response.size());
  ACE_CDR::Long status = Platform::E_FAIL;
  ACE_CDR::ULong readMajor = 0, readMinor = 0, readBuild = 0;
  ACE_CDR::Boolean known = false;
  if (!in.read_long(status) || status != Platform::S_OK || !in.read_ulong(readMajor) || !in.read_ulong(readMinor) ||
      !in.read_ulong(readBuild) || !in.read_boolean(known))
    return false;
  major = readMajor;
  minor = readMinor;
  build = readBuild;
  return known;
}

uint32_t FileIOProtected::DisplayHelpFile(const std::string& helpFile, uintptr_t owner) {
  return CallForResult(kDisplayHelpFile, [&](ACE_OutputCDR& out) {
    WriteString(out, helpFile);
    out.write_ulonglong(owner);
  });
}

FileDlgProtected::FileDlgProtected(std::shared_ptr<Platform::LocalCallConnection> broker)
    : broker_(std::move(broker)) {}

int FileDlgProtected::DoModalSaveImgDlg(const std::string& p1, const std::string& p2, int32_t p3,
                                        const std::string& p4, const std::string& p5, FileBroker::WindowHandle owner,
                                        FileBroker::ModuleHandle module, int32_t p8, std::string& result,
                                        uint32_t* p10, uint32_t* p11) {
  ACE_OutputCDR out;
  WriteString(out, p1);
  WriteString(out, p2);
  WriteString(out, p4);
  WriteString(out, p5);
  out.write_long(p3);
  out.write_ulonglong(owner);
  out.write_ulonglong(module);
  out.write_long(p8);
  out.write_ulong(p10 ? *p10 : 0);
  out.write_ulong(p11 ? *p11 : 0);
  const int32_t answer = FileBroker::kDialogCancelled;
  Bytes response;
  if (!Call(broker_.get(), kSaveImgDlg, out, kDialogTimeoutMs, response)) return answer;
  ACE_InputCDR in(response.data(), response.size());
  ACE_CDR::Long readStatus = Platform::E_FAIL;
  ACE_CDR::Boolean hasResult = false;
  std::string text;
  ACE_CDR::ULong out10 = 0, out11 = 0;
  ACE_CDR::Long readAnswer = 0;
  if (!in.read_long(readStatus) || readStatus != Platform::S_OK || !in.read_boolean(hasResult) ||
      !ReadString(in, text) || !in.read_ulong(out10) || !in.read_ulong(out11) || !in.read_long(readAnswer))
    return answer;
  if (hasResult) result = text;
  if (p10) *p10 = out10;
  if (p11) *p11 = out11;
  return readAnswer;
}

int FileDlgProtected::DoModalFileDlg(int32_t p1, const std::string& p2, const std::string& p3, uint32_t p4,
                                     const std::string& p5, FileBroker::WindowHandle owner, std::string& result) {
  ACE_OutputCDR out;
  out.write_long(p1);
  WriteString(out, p2);
  WriteString(out, p3);
  WriteString(out, p5);
  out.write_ulong(p4);
  out.write_ulonglong(owner);
  const int32_t answer = FileBroker::kDialogCancelled;
  Bytes response;
  if (!Call(broker_.get(), kFileDlg, out, kDialogTimeoutMs, response)) return answer;
  ACE_InputCDR in(response.data(), response.size());
  ACE_CDR::Long readStatus = Platform::E_FAIL;
  ACE_CDR::Boolean hasResult = false;
  std::string text;
  ACE_CDR::Long readAnswer = 0;
  if (!in.read_long(readStatus) || readStatus != Platform::S_OK || !in.read_boolean(hasResult) ||
      !ReadString(in, text) || !in.read_long(readAnswer))
    return answer;
  if (hasResult) result = text;
  return readAnswer;
}

int FileDlgProtected::DoModalPrintSelDialog(FileBroker::WindowHandle owner, int32_t p2, const std::string& p3,
                                            std::string& result, uint32_t p5, uint32_t* status) {
  ACE_OutputCDR out;
  out.write_ulonglong(owner);
  out.write_long(p2);
  WriteString(out, p3);
  out.write_ulong(p5);
  Bytes response;
  if (!Call(broker_.get(), kPrintSel, out, kDialogTimeoutMs, response)) return Platform::E_FAIL;
  ACE_InputCDR in(response.data(), response.size());
  ACE_CDR::Long readStatus = Platform::E_FAIL;
  ACE_CDR::Boolean hasResult = false;
  std::string text;
  ACE_CDR::ULong answer = 0;
  if (!in.read_long(readStatus)) return Platform::E_FAIL;
  if (readStatus != Platform::S_OK) return readStatus;
  if (!in.read_boolean(hasResult) || !ReadString(in, text) || !in.read_ulong(answer)) return Platform::E_FAIL;
  if (hasResult) result = text;
  if (status) *status = answer;
  return Platform::S_OK;
}

IOProtected::IOProtected() : discEvents_(std::make_shared<FileBroker::DiscEventChannel>()) {}

IOProtected::~IOProtected() {
  IOProtected::Fini();
  broker_.reset();
}

bool IOProtected::ConnectBroker() {
  std::lock_guard<std::mutex> hold(connectLock_);
  if (broker_) return broker_->IsOpen();
  // Only connects: a broker is never started from here.
  std::unique_ptr<Platform::LocalCallConnection> connection;
  try {
    // The broker's only requests are the disc writer's events.
    connection = Platform::ConnectLocalCall(
        Platform::RuntimeScope::User, kSocketName,
        [events = discEvents_](uint16_t method, const Bytes& payload) {
          ACE_InputCDR in(payload.data(), payload.size());
          ACE_CDR::Long event = 0;
          if (method == kCDEvent && in.read_long(event)) events->Deliver(event);
          return Bytes();
        },
        [] {});
  } catch (const std::exception&) {
    return false;
  }
  if (!connection) return false;
  ACE_OutputCDR hello;
  WriteString(hello, attributes_ ? attributes_->callerId : std::string());
  hello.write_ulong(CfbrokerApp().GetLanguageID());
  Bytes response;
  if (!connection->Call(kHello, BytesOf(hello), response, kHelloTimeoutMs)) return false;
  ACE_InputCDR in(response.data(), response.size());
  ACE_CDR::Long status = Platform::E_FAIL;
  if (!in.read_long(status) || status != Platform::S_OK) return false;
  broker_ = std::move(connection);
  return true;
}

bool IOProtected::Init(FileBrkSecurityAttributes* attributes) {
  IOService::Init(attributes);
  if (!ConnectBroker()) return false;
  fileService_ = std::make_unique<FileIOProtected>(broker_);
  fileService_->Init(attributes);
  dialogService_ = std::make_unique<FileDlgProtected>(broker_);
  return true;
}

void IOProtected::Fini() { IOService::Fini(); }

CDExpService* IOProtected::NewCDExpService() {
  discService_.reset();
  auto writer = std::make_unique<CDWriteProtected>(broker_, discEvents_);
  // A writer whose start failed answers every query as failed.
  writer->Start(attributes_);
  discService_ = std::move(writer);
  return discService_.get();
}
