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

using Calpeno::Payload::EncodePayload;
using Calpeno::Payload::PayloadReader;

FileIOProtected::FileIOProtected(std::shared_ptr<Platform::LocalCallConnection> broker) : broker_(std::move(broker)) {}

bool FileIOProtected::Send(uint16_t method, const Bytes& arguments, Bytes& response) {
  const FileBrkSecurityAttributes* attributes = GetFileBrkSecurityAttr();
  // Values follow one another unpadded: the tag's bytes and the arguments'
  // make one request.
  Bytes request = EncodePayload(attributes ? attributes->callerId : std::string());
  request.insert(request.end(), arguments.begin(), arguments.end());
  return broker_ && broker_->Call(method, request, response, kFileTimeoutMs);
}

uint32_t FileIOProtected::CallForResult(uint16_t method, const Bytes& arguments) {
  Bytes response;
  if (!Send(method, arguments, response)) return static_cast<uint32_t>(Platform::E_FAIL);
  PayloadReader in(response, Limits());
  int32_t status = Platform::E_FAIL, result = 0;
  if (!in.Get(status)) return static_cast<uint32_t>(Platform::E_FAIL);
  if (status == Platform::S_OK && !in.Get(result)) return static_cast<uint32_t>(Platform::E_FAIL);
  return static_cast<uint32_t>(result != 0 ? result : status);
}

uint32_t FileIOProtected::MoveFileLI(const std::string& source, const std::string& destination) {
  return CallForResult(kMoveFile, EncodePayload(source, destination));
}

uint32_t FileIOProtected::CreateDir(const std::string& folder) {
  struct stat status {};
  if (!folder.empty() && ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return 0;
  return CallForResult(kCreateDir, EncodePayload(folder));
}

uint32_t FileIOProtected::DeleteDirRecursively(const std::string& folder) {
  return CallForResult(kDeleteDirRecursively, EncodePayload(folder));
}

uint32_t FileIOProtected::ReCreateFileLI(const std::string& file) {
  return CallForResult(kReCreateFile, EncodePayload(file));
}

uint32_t FileIOProtected::RegistryHKCUSetValueDWord(const std::string& key, const std::string& name, uint32_t value) {
  // The value's 4 bytes in this machine's order.
  const std::string data(reinterpret_cast<const char*>(&value), sizeof value);
  return CallForResult(kRegistrySetValue, EncodePayload(kCurrentUserHive, key, name, kDWordType,
                                                        static_cast<uint32_t>(sizeof value), data));
}

bool FileIOProtected::IsDestinationWritable(const std::string& path) {
  return CallForResult(kIsDestinationWritable, EncodePayload(path)) == 0;
}

bool FileIOProtected::GetIEVersion(unsigned& major, unsigned& minor, unsigned& build) {
  Bytes response;
  if (!Send(kGetIEVersion, Bytes(), response)) return false;
  uint32_t readMajor = 0, readMinor = 0, readBuild = 0;
  bool known = false;
  if (!ReadAnswer(response, readMajor, readMinor, readBuild, known)) return false;
  major = readMajor;
  minor = readMinor;
  build = readBuild;
  return known;
}

uint32_t FileIOProtected::DisplayHelpFile(const std::string& helpFile, uintptr_t owner) {
  return CallForResult(kDisplayHelpFile, EncodePayload(helpFile, static_cast<uint64_t>(owner)));
}

FileDlgProtected::FileDlgProtected(std::shared_ptr<Platform::LocalCallConnection> broker)
    : broker_(std::move(broker)) {}

int FileDlgProtected::DoModalSaveImgDlg(const std::string& p1, const std::string& p2, int32_t p3,
                                        const std::string& p4, const std::string& p5, FileBroker::WindowHandle owner,
                                        FileBroker::ModuleHandle module, int32_t p8, std::string& result,
                                        uint32_t* p10, uint32_t* p11) {
  const int32_t answer = FileBroker::kDialogCancelled;
  Bytes response;
  if (!broker_ || !broker_->Call(kSaveImgDlg,
                                 EncodePayload(p1, p2, p4, p5, p3, static_cast<uint64_t>(owner),
                                               static_cast<uint64_t>(module), p8, p10 ? *p10 : 0u, p11 ? *p11 : 0u),
                                 response, kDialogTimeoutMs))
    return answer;
  bool hasResult = false;
  std::string text;
  uint32_t out10 = 0, out11 = 0;
  int32_t readAnswer = 0;
  if (!ReadAnswer(response, hasResult, text, out10, out11, readAnswer)) return answer;
  if (hasResult) result = text;
  if (p10) *p10 = out10;
  if (p11) *p11 = out11;
  return readAnswer;
}

int FileDlgProtected::DoModalFileDlg(int32_t p1, const std::string& p2, const std::string& p3, uint32_t p4,
                                     const std::string& p5, FileBroker::WindowHandle owner, std::string& result) {
  const int32_t answer = FileBroker::kDialogCancelled;
  Bytes response;
  if (!broker_ ||
      !broker_->Call(kFileDlg, EncodePayload(p1, p2, p3, p5, p4, static_cast<uint64_t>(owner)), response,
                     kDialogTimeoutMs))
    return answer;
  bool hasResult = false;
  std::string text;
  int32_t readAnswer = 0;
  if (!ReadAnswer(response, hasResult, text, readAnswer)) return answer;
  if (hasResult) result = text;
  return readAnswer;
}

int FileDlgProtected::DoModalPrintSelDialog(FileBroker::WindowHandle owner, int32_t p2, const std::string& p3,
                                            std::string& result, uint32_t p5, uint32_t* status) {
  Bytes response;
  if (!broker_ || !broker_->Call(kPrintSel, EncodePayload(static_cast<uint64_t>(owner), p2, p3, p5), response,
                                 kDialogTimeoutMs))
    return Platform::E_FAIL;
  PayloadReader in(response, Limits());
  int32_t readStatus = Platform::E_FAIL;
  bool hasResult = false;
  std::string text;
  uint32_t answer = 0;
  if (!in.Get(readStatus)) return Platform::E_FAIL;
  if (readStatus != Platform::S_OK) return readStatus;
  if (!in.Get(hasResult, text, answer) || !in.Whole()) return Platform::E_FAIL;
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
          int32_t event = 0;
          if (method == kCDEvent && Calpeno::Payload::DecodePayload(payload, event)) events->Deliver(event);
          return Bytes();
        },
        [] {});
  } catch (const std::exception&) {
    return false;
  }
  if (!connection) return false;
  const Bytes hello = EncodePayload(attributes_ ? attributes_->callerId : std::string(),
                                    static_cast<uint32_t>(CfbrokerApp().GetLanguageID()));
  Bytes response;
  if (!connection->Call(kHello, hello, response, kHelloTimeoutMs) || !ReadAnswer(response)) return false;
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
