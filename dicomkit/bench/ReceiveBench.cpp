// Objects and megabytes per second received by the DICOM server from 1 and
// from 8 parallel storescu, beside DCMTK's storescp receiving the same
// stream. All on 127.0.0.1; the number to beat is storescp's objects/s.
// Each object we store is flushed to disk (fsync) before it is reported
// stored; storescp does not flush, which is most of the difference.
//
//   bench_receive [objects per sender] [sample file]
#include <ace/Log_Msg.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dicomkit/tests/DicomTestSupport.h"
#include "dicomkit/tests/ServerHost.h"
#include "platform/testing/Samples.h"

namespace {

using namespace DicomTest;

// Seconds for `senders` storescu each sending `objects` copies of `file`.
double Send(int port, int senders, int objects, const std::string& file) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<Platform::Process> peers;
  const char* log = getenv("BENCH_PEER_LOG");
  for (int s = 0; s < senders; ++s) {
    std::vector<std::string> argv = {"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(port)};
    for (int i = 0; i < objects; ++i) argv.push_back(file);
    peers.push_back(Start(argv, log ? Platform::ProcessSpec::Output::Capture : Platform::ProcessSpec::Output::Discard));
  }
  std::string output;
  for (Platform::Process& peer : peers) output += peer.Finish(600000).output;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (log) std::ofstream(log, std::ios::app) << output;
  return seconds;
}

void Report(const char* who, int senders, int objects, double seconds, double megabytes) {
  fflush(stdout);
  printf("%-10s %2d sender(s) %6d objects %8.3f s %10.1f objects/s %8.1f MB/s\n", who, senders, objects, seconds,
         objects / seconds, megabytes / seconds);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // DCMTK waits for delayed acknowledgements unless told otherwise, on both sides.
  setenv("TCP_NODELAY", "1", 0);
  const int perSender = argc > 1 ? atoi(argv[1]) : 100;
  const std::string file = argc > 2 ? argv[2] : TestSupport::PydicomSample("CT_small.dcm");
  struct stat info;
  if (stat(file.c_str(), &info) != 0) {
    fprintf(stderr, "no sample file %s\n", file.c_str());
    return 1;
  }
  const double megabytesPerObject = info.st_size / 1e6;
  char pattern[] = "/tmp/bench-receive-XXXXXX";
  const std::string root = mkdtemp(pattern);

  if (!getenv("BENCH_DEBUG")) ACE_Log_Msg::instance()->priority_mask(LM_WARNING | LM_ERROR | LM_CRITICAL, ACE_Log_Msg::PROCESS);

  // Ours.
  DICOM::DicomScheduler::setNumThreads(8);
  dicomkit* kit = dicomkit::instance();
  if (!kit) return 1;
  const int port = FreePort();
  kit->SetSCPPort(port);
  kit->RegisterAETitle("CALPENO_SCP", false);
  kit->SetLargeDataStoreInFile(200, root.c_str());
  DICOM::DicomHandlerFactory::registerHandler("STANDARD_CT", DICOM::DicomHandler::Ptr(new StoreHandler));
  std::unique_ptr<TestSupport::ReactorLoop> reactor(new TestSupport::ReactorLoop);
  ServingAssociation::running = true;
  ServingAssociation::ScheduleOne();
  for (int senders : {1, 8}) {
    const std::string folder = root + "/ours" + std::to_string(senders);
    mkdir(folder.c_str(), 0700);
    {
      std::lock_guard<std::mutex> guard(StoreHandler::lock);
      StoreHandler::folder = folder;
    }
    StoreHandler::stored = 0;
    const double seconds = Send(port, senders, perSender, file);
    Report("dicomkit", senders, StoreHandler::stored, seconds, StoreHandler::stored * megabytesPerObject);
  }

  // DCMTK's storescp, one process per association (as it serves several at once).
  const int scpPort = FreePort();
  const std::string scpFolder = root + "/storescp";
  mkdir(scpFolder.c_str(), 0700);
  Platform::Process scp =
      Start({"storescp", "--fork", "-aet", "CALPENO_SCP", "-od", scpFolder, "-uf", std::to_string(scpPort)},
            Platform::ProcessSpec::Output::Discard);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int senders : {1, 8}) {
    const double seconds = Send(scpPort, senders, perSender, file);
    Report("storescp", senders, senders * perSender, seconds, senders * perSender * megabytesPerObject);
  }
  scp.Signal(SIGTERM);
  scp.Finish(10000);

  ServingAssociation::running = false;
  reactor.reset();
  std::system(("rm -rf '" + root + "'").c_str());
  _exit(0);  // the scheduler's workers (one still waiting for an association) end with the process
}
