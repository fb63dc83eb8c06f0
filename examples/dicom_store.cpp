// A DICOM store server and sender on the installed dicomkit: the README's
// worked example, built and run against the installed package by the
// package test (cmake/consumer), beside DCMTK's storescu and storescp.
//
//   dicom_store serve <port> <folder> [--spill <folder>] [--callback] [--seconds <n>]
//       Answers C-ECHO and stores each received CT, MR, secondary-capture,
//       ultrasound and RT object as <folder>/<SOP Instance UID>.dcm, as
//       STORE_SCP. --spill: received data sets past 1 MB go to a file of
//       their own in that folder, where their large values stay (else they
//       are held in memory up to 32 MB). --callback: the application is
//       registered with the pixel-data call-back, so the pixel data are
//       written into the stored file in blocks. Serves for <n> seconds, or
//       until it is ended.
//   dicom_store send <host> <port> <called AE title> <file>...
//       Sends Part-10 files as STORE_SCU, one association each.
#include <ace/Reactor.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/Server/DICOMSCP.h"
#include "dicomkit/Server/DicomAssociationHandler.h"
#include "dicomkit/Server/DicomHandler.h"
#include "dicomkit/Server/DicomScheduler.h"
#include "dicomkit/dicomkit.h"

namespace {

std::string g_folder;

// Stores a received object under its instance UID; a command that names
// another object than its data set holds is refused with 0xA900.
class StoreHandler : public DICOM::DicomHandler {
 public:
  int handle(int associationId, int messageId) override {
    const char* service = nullptr;
    int command = 0;
    MC_Get_Message_Service(messageId, &service, &command);
    const std::string serviceName = service ? service : "";
    unsigned status = MC_RESPONSE_SUCCESS;
    char instance[65] = {};
    if (!DICOMSCP::CommandMatchesDataSet(messageId)) {
      status = 0xA900;
    } else if (MC_Get_Value_To_String(messageId, 0x00080018, sizeof instance, instance) != MC_NORMAL_COMPLETION ||
               !dicomkit::IsValidDicomUid(instance)) {
      status = 0xA900;  // no file name can be made of it
    } else {
      MC_Assoc_Info info;
      MC_Get_Association_Info(associationId, &info);
      const std::string file = g_folder + "/" + instance + ".dcm";
      // Written whole, or through the pixel-data call-back when the
      // application has it; the file replaces its name only once whole.
      if (DICOMSCP::ReceiveTinyImage(messageId, file.c_str(), info, false) != MC_NORMAL_COMPLETION)
        status = MC_RESPONSE_OUT_OF_RESOURCES;
    }
    MC_Free_Message(&messageId);
    dicomkit::HandleResponse(associationId, serviceName.c_str(), C_STORE_RSP, status, nullptr);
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
    dicomkit::HandleResponse(associationId, "STANDARD_ECHO", C_ECHO_RSP, MC_RESPONSE_SUCCESS, nullptr);
    return 0;
  }
  Ptr clone() const override { return Ptr(new EchoHandler); }
  const ACE_CString& name() const override { return name_; }

 private:
  ACE_CString name_ = "EchoHandler";
};

// Serves one association; once it stops waiting for one, the next waits.
class Association : public DICOM::DicomAssociationHandler {
 public:
  static void WaitForOne() {
    MethodRequest::Activate(Calpeno::auto_ptr<MethodRequest>(new Association), Calpeno::NORMAL_PRIORITY);
  }

 protected:
  using DicomAssociationHandler::acceptAssociation;
  bool acceptAssociation() override {
    const bool accepted = DicomAssociationHandler::acceptAssociation();
    WaitForOne();
    return accepted;
  }
};

int Serve(int argc, char** argv) {
  if (argc < 4) return 2;
  const int port = atoi(argv[2]);
  g_folder = argv[3];
  const char* spill = nullptr;
  bool callback = false;
  int seconds = 0;
  for (int i = 4; i < argc; ++i) {
    if (!strcmp(argv[i], "--spill") && i + 1 < argc) spill = argv[++i];
    else if (!strcmp(argv[i], "--callback")) callback = true;
    else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = atoi(argv[++i]);
    else return 2;
  }
  DICOM::DicomScheduler::setNumThreads(4);
  dicomkit* kit = dicomkit::instance();
  kit->SetSCPPort(port);
  if (spill) kit->SetLargeDataStoreInFile(1 << 20, spill);
  if (kit->RegisterAETitle("STORE_SCP", callback) < 0) return 1;
  // One handler per service; the toolkit names the service of a class.
  const char* classes[] = {"1.2.840.10008.5.1.4.1.1.2",   "1.2.840.10008.5.1.4.1.1.4", "1.2.840.10008.5.1.4.1.1.7",
                           "1.2.840.10008.5.1.4.1.1.6.1", "1.2.840.10008.5.1.4.1.1.3.1",
                           "1.2.840.10008.5.1.4.1.1.481.2"};
  for (const char* uid : classes) {
    char service[128];
    if (MC_Get_MergeCOM_Service(uid, service, sizeof service) == MC_NORMAL_COMPLETION)
      DICOM::DicomHandlerFactory::registerHandler(service, DICOM::DicomHandler::Ptr(new StoreHandler));
  }
  DICOM::DicomHandlerFactory::registerHandler("STANDARD_ECHO", DICOM::DicomHandler::Ptr(new EchoHandler));
  Association::WaitForOne();
  // The handlers park idle associations on the process reactor: its loop
  // runs here.
  // A signal the program handles (a timer's, a child's end) interrupts the
  // loop's wait; the loop goes on, to its deadline when it has one.
  ACE_Reactor* reactor = ACE_Reactor::instance();
  reactor->owner(ACE_Thread::self());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!reactor->reactor_event_loop_done()) {
    if (seconds <= 0) {
      reactor->handle_events();
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ACE_Time_Value wait(static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000));
    reactor->handle_events(wait);
  }
  // A handler may still wait inside the toolkit for the next association:
  // the process ends without waiting for it.
  fflush(stdout);
  std::_Exit(0);
}

int Send(int argc, char** argv) {
  if (argc < 6) return 2;
  dicomkit* kit = dicomkit::instance();
  const int application = kit->RegisterAETitle("STORE_SCU", false);
  if (application < 0) return 1;
  int failures = 0;
  for (int i = 5; i < argc; ++i) {
    unsigned dimseStatus = 0xFFFF;
    const int sent = DICOMSCU::SendPart10File(argv[2], atoi(argv[3]), argv[4], application, argv[i], dimseStatus,
                                              nullptr, 0, 0);
    std::printf("%s: status %d, response 0x%04X\n", argv[i], sent, dimseStatus);
    if (sent != MC_NORMAL_COMPLETION || dimseStatus != 0) ++failures;
  }
  dicomkit::Release();
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int result = 2;
  if (argc > 1 && !strcmp(argv[1], "serve")) result = Serve(argc, argv);
  if (argc > 1 && !strcmp(argv[1], "send")) result = Send(argc, argv);
  if (result == 2)
    std::fprintf(stderr,
                 "usage: dicom_store serve <port> <folder> [--spill <folder>] [--callback] [--seconds <n>]\n"
                 "       dicom_store send <host> <port> <called AE title> <file>...\n");
  return result;
}
