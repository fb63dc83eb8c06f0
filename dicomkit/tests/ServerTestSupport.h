// A DICOM server for the tests: the host of ServerHost.h started on a port
// the system chooses and stopped again, and store handlers registered for sample files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dicomkit/tests/ServerHost.h"
#include "platform/testing/Peer.h"

namespace DicomTest {

// The library started with one AE title, the reactor running and one
// association handler waiting; stopped again at the end. It listens on
// port 0, so the system picks a port nobody else holds; Port() reads the
// one it got once Start() returned.
class Server {
 public:
  explicit Server(int threads = 4, bool tls = false) {
    DICOM::DicomScheduler::setNumThreads(threads);
    kit_ = dicomkit::instance();
    kit_->SetSCPPort(0);
    kit_->RegisterAETitle("CALPENO_SCP", false);
    kit_->SetLargeDataStoreInFile(200, temp_.path().c_str());
    ServingAssociation::secure = tls;
    ServingAssociation::running = true;
  }
  // Schedules the first association handler and waits until it listens
  // (the listen port reads back as the bound one from then on).
  void Start() {
    ServingAssociation::ScheduleOne();
    TestSupport::WaitUntil(
        [this] {
          int bound = 0;
          MC_Get_Int_Config_Value(TCPIP_LISTEN_PORT, &bound);
          port_ = bound;
          return bound != 0;
        },
        5000);
  }
  ~Server() {
    ServingAssociation::running = false;
    // A waiting handler gives up after its 15 seconds; an echo ends the wait at once.
    if (ServingAssociation::alive > 0) {
      std::vector<std::string> echo = {"echoscu", "-to", "2", "-aec", "CALPENO_SCP"};
      echo.insert(echo.end(), wakeOptions.begin(), wakeOptions.end());
      echo.push_back("127.0.0.1");
      echo.push_back(std::to_string(port_));
      RunProgram(echo, 5);
    }
    TestSupport::WaitUntil([] { return ServingAssociation::alive <= 0; }, 20000, 50);
    dicomkit::Release();
    MC_Library_Release();
  }
  int Port() const { return port_; }
  std::vector<std::string> wakeOptions;  // what echoscu needs to reach the server
  const std::string& TempFolder() const { return temp_.path(); }

 private:
  ToolkitConfiguration configuration_;  // put back after the release above
  TestSupport::ReactorLoop reactor_;
  TestSupport::TempFolder temp_;
  dicomkit* kit_ = nullptr;
  int port_ = 0;
};

// Registers the store handler for the service of each file's SOP class.
inline void RegisterStoreHandlers(const std::vector<std::string>& files, const std::string& folder) {
  {
    std::lock_guard<std::mutex> guard(StoreHandler::lock);
    StoreHandler::folder = folder;
  }
  for (const std::string& file : files) {
    ProgramResult dump = RunProgram({"dcmdump", "-Un", "-s", "+P", "0008,0016", file});
    // A class encoded UN shows as bytes: the meta names it too.
    if (dump.output.find('[') == std::string::npos) dump = RunProgram({"dcmdump", "-Un", "-s", "+P", "0002,0002", file});
    const size_t open = dump.output.find('[');
    const size_t close = dump.output.find(']', open);
    ASSERT_NE(open, std::string::npos) << dump.output;
    const std::string uid = dump.output.substr(open + 1, close - open - 1);
    char service[128];
    ASSERT_EQ(MC_Get_MergeCOM_Service(uid.c_str(), service, sizeof service), MC_NORMAL_COMPLETION) << uid;
    DICOM::DicomHandlerFactory::registerHandler(service, DICOM::DicomHandler::Ptr(new StoreHandler));
  }
}

}  // namespace DicomTest
