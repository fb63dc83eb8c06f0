// The disc-export service the file broker's manager hands out: the base of
// the disc writer (the host's, in-process) and of the brokered writer. Its
// operations come with the disc export itself; here it is the object whose
// lifetime the manager owns: at most one at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "addons/fbroker/FBrokerExport.h"

class FBROKER_EXPORT CDExpService {
 public:
  explicit CDExpService(const std::string& name = "CDExpManager") : name_(name) {}
  virtual ~CDExpService() = default;
  CDExpService(const CDExpService&) = delete;
  CDExpService& operator=(const CDExpService&) = delete;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

namespace FileBroker {

// Makes the host's in-process disc writer; set once at start-up. Without
// one the direct set hands out a plain CDExpService.
using DiscWriterFactory = std::function<std::unique_ptr<CDExpService>()>;
FBROKER_EXPORT void SetDiscWriterFactory(DiscWriterFactory factory);

}  // namespace FileBroker
