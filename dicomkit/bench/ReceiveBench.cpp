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
#include <string>
#include <thread>
#include <vector>

#include "dicomkit/Server/DICOMSCP.h"
#include "dicomkit/Server/DicomAssociationHandler.h"
#include "dicomkit/Server/DicomScheduler.h"

namespace {

std::string g_folder;
std::atomic<int> g_stored{0};
std::atomic<bool> g_running{true};

class StoreHandler : public DICOM::DicomHandler {
 public:
  int handle(int associationId, int messageId) override {
    MC_Assoc_Info info;
    MC_Get_Association_Info(associationId, &info);
    const std::string name = g_folder + "/" + std::to_string(++g_stored) + ".dcm";
    const int status = DICOMSCP::ReceiveTinyImage(messageId, name.c_str(), info, false);
    const char* service = nullptr;
    int command = 0;
    MC_Get_Message_Service(messageId, &service, &command);
    const std::string serviceName = service ? service : "";
    MC_Free_Message(&messageId);
    dicomkit::HandleResponse(associationId, serviceName.c_str(), C_STORE_RSP,
                             status == MC_NORMAL_COMPLETION ? MC_RESPONSE_SUCCESS : MC_RESPONSE_OUT_OF_RESOURCES, nullptr);
    return 0;
  }
  Ptr clone() const override { return Ptr(new StoreHandler); }
  const ACE_CString& name() const override { return name_; }

 private:
  ACE_CString name_ = "StoreHandler";
};

class Serving : public DICOM::DicomAssociationHandler {
 protected:
  bool acceptAssociation() override {
    const bool accepted = DicomAssociationHandler::acceptAssociation();
    if (g_running) MethodRequest::Activate(Calpeno::auto_ptr<MethodRequest>(new Serving), Calpeno::NORMAL_PRIORITY);
    return accepted;
  }
};

int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

pid_t Spawn(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open(getenv("BENCH_PEER_LOG") ? getenv("BENCH_PEER_LOG") : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Seconds for `senders` storescu each sending `objects` copies of `file`.
double Send(int port, int senders, int objects, const std::string& file) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (int s = 0; s < senders; ++s) {
    std::vector<std::string> argv = {"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(port)};
    for (int i = 0; i < objects; ++i) argv.push_back(file);
    pids.push_back(Spawn(argv));
  }
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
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
  const std::string file = argc > 2 ? argv[2] : "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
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
  ACE_Reactor* reactor = ACE_Reactor::instance();
  std::thread loop([reactor] {
    reactor->owner(ACE_Thread::self());
    reactor->run_reactor_event_loop();
  });
  MethodRequest::Activate(Calpeno::auto_ptr<MethodRequest>(new Serving), Calpeno::NORMAL_PRIORITY);
  for (int senders : {1, 8}) {
    g_folder = root + "/ours" + std::to_string(senders);
    mkdir(g_folder.c_str(), 0700);
    g_stored = 0;
    const double seconds = Send(port, senders, perSender, file);
    Report("dicomkit", senders, g_stored, seconds, g_stored * megabytesPerObject);
  }

  // DCMTK's storescp, one process per association (as it serves several at once).
  const int scpPort = FreePort();
  const std::string scpFolder = root + "/storescp";
  mkdir(scpFolder.c_str(), 0700);
  const pid_t scp = Spawn({"storescp", "--fork", "-aet", "CALPENO_SCP", "-od", scpFolder, "-uf", std::to_string(scpPort)});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int senders : {1, 8}) {
    const double seconds = Send(scpPort, senders, perSender, file);
    Report("storescp", senders, senders * perSender, seconds, senders * perSender * megabytesPerObject);
  }
  kill(scp, SIGTERM);
  waitpid(scp, nullptr, 0);

  g_running = false;
  reactor->end_reactor_event_loop();
  loop.join();
  std::system(("rm -rf '" + root + "'").c_str());
  _exit(0);  // the scheduler's workers (one still waiting for an association) end with the process
}
