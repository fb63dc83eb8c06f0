// A DICOM server host for the tests and the benchmark: handlers that store
// received objects and answer echoes, and association handlers that keep one
// of them waiting for the next association. The reactor loop on a thread is
// basekit's test helper.
#pragma once

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "basekit/testing/ReactorLoop.h"
#include "dicomkit/Server/DICOMSCP.h"
#include "dicomkit/Server/DicomAssociationHandler.h"
#include "dicomkit/Server/DicomHandler.h"
#include "dicomkit/Server/DicomScheduler.h"
#include "dicomkit/tests/DicomTestSupport.h"

namespace DicomTest {

// Whether a socket listens on the TCP port (IPv4 or IPv6), from the kernel's
// tables, without connecting (the benchmark's storescp would take a probe
// connection for an association). The tests learn their server's port once
// it listens and need no such look.
inline bool Listening(int port) {
  char hex[8];
  snprintf(hex, sizeof hex, ":%04X ", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && (local + " ").find(hex) != std::string::npos) return true;
    }
  }
  return false;
}

// Stores each received object as "<n>.dcm" in a folder and answers with
// success; a command that names another object than its data set is refused.
class StoreHandler : public DICOM::DicomHandler {
 public:
  static inline std::mutex lock;
  static inline std::string folder;  // where the current test wants its files
  static inline std::atomic<int> stored{0};

  int handle(int associationId, int messageId) override {
    std::string folder_;
    {
      std::lock_guard<std::mutex> guard(lock);
      folder_ = folder;
    }
    MC_Assoc_Info info;
    MC_Get_Association_Info(associationId, &info);
    const std::string name = folder_ + "/" + std::to_string(++stored) + ".dcm";
    const char* service = nullptr;
    int command = 0;
    MC_Get_Message_Service(messageId, &service, &command);
    const std::string serviceName = service ? service : "";
    // A command naming another object than its data set holds is refused, as storescp refuses it.
    if (!DICOMSCP::CommandMatchesDataSet(messageId)) {
      MC_Free_Message(&messageId);
      dicomkit::HandleResponse(associationId, serviceName.c_str(), C_STORE_RSP, 0xA900, nullptr);
      return 0;
    }
    const int status = DICOMSCP::ReceiveTinyImage(messageId, name.c_str(), info, dicomkit::GetOverWriteAssociationInfo());
    MC_Free_Message(&messageId);
    dicomkit::HandleResponse(associationId, serviceName.c_str(), C_STORE_RSP,
                             status == MC_NORMAL_COMPLETION ? MC_RESPONSE_SUCCESS : MC_RESPONSE_OUT_OF_RESOURCES,
                             nullptr);
    return 0;
  }
  Ptr clone() const override { return Ptr(new StoreHandler); }
  const ACE_CString& name() const override { return name_; }

 private:
  ACE_CString name_ = "StoreHandler";
};

class EchoHandler : public DICOM::DicomHandler {
 public:
  int handle(int associationId, int messageId) override {
    MC_Free_Message(&messageId);
    dicomkit::HandleResponse(associationId, "STANDARD_ECHO", C_ECHO_RSP, MC_RESPONSE_SUCCESS, "echo answered");
    return 0;
  }
  Ptr clone() const override { return Ptr(new EchoHandler); }
  const ACE_CString& name() const override { return name_; }

 private:
  ACE_CString name_ = "EchoHandler";
};

// Association handlers that schedule their successor once they stop waiting,
// so that one always waits while the server runs.
class ServingAssociation : public DICOM::DicomAssociationHandler {
 public:
  static inline std::atomic<bool> running{false};
  static inline std::atomic<int> alive{0};
  static inline std::atomic<bool> secure{false};
  static inline std::string certificate, key;
  static inline std::atomic<int> retrySeconds{0};  // 0: the handler's own default

  ServingAssociation() {
    ++alive;
    if (secure) useSSL(true, certificate.c_str(), key.c_str());
  }
  ~ServingAssociation() override { --alive; }

  static void ScheduleOne() {
    MethodRequest::Activate(Calpeno::auto_ptr<MethodRequest>(new ServingAssociation), Calpeno::NORMAL_PRIORITY);
  }

 protected:
  using DicomAssociationHandler::acceptAssociation;
  bool acceptAssociation() override {
    if (retrySeconds > 0 && !retrySet_) {
      retrySet_ = true;  // the call below comes back here once
      return DicomAssociationHandler::acceptAssociation(retrySeconds);
    }
    const bool accepted = DicomAssociationHandler::acceptAssociation();
    if (running) ScheduleOne();
    return accepted;
  }

 private:
  bool retrySet_ = false;
};

}  // namespace DicomTest
