#include "addons/fbroker/IOService.h"

#include <mutex>
#include <new>

namespace FileBroker {

namespace {
std::mutex factoryLock;
DiscWriterFactory discWriterFactory;
}  // namespace

void SetDiscWriterFactory(DiscWriterFactory factory) {
  std::lock_guard<std::mutex> hold(factoryLock);
  discWriterFactory = std::move(factory);
}

std::unique_ptr<CDExpService> MakeDiscWriter() {
  DiscWriterFactory factory;
  {
    std::lock_guard<std::mutex> hold(factoryLock);
    factory = discWriterFactory;
  }
  try {
    return factory ? factory() : std::make_unique<CDExpService>("CDExpManager");
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace FileBroker

IOService::~IOService() = default;

bool IOService::Init(FileBrkSecurityAttributes* attributes) {
  attributes_ = attributes;
  return true;
}

void IOService::Fini() {
  fileService_.reset();
  dialogService_.reset();
  discService_.reset();
  attributes_ = nullptr;
}

void IOService::ReleaseCDExpService() { discService_.reset(); }

IONonProtected::~IONonProtected() { IOService::Fini(); }

bool IONonProtected::Init(FileBrkSecurityAttributes* attributes) {
  IOService::Init(attributes);
  fileService_ = std::make_unique<FileIONonProtected>();
  const bool ready = fileService_->Init(attributes);
  dialogService_ = std::make_unique<FileDlgNonProtected>();
  return ready;
}

CDExpService* IONonProtected::NewCDExpService() {
  discService_.reset();
  discService_ = FileBroker::MakeDiscWriter();
  return discService_.get();
}
