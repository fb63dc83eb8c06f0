// Reception beside DCMTK's storescp, on 127.0.0.1.
//
// Rows: one association of N CT images (512 x 512, 16 bits) from one
// storescu, and N from each of 8 storescu at once; the contenders take turns
// within each round and the medians over the rounds are printed with the
// ratio ours/storescp (above 1: we are slower). Each object we store is
// flushed to disk (fsync) before it is reported stored; storescp does not
// flush, so the row "no flush" (this program's fsync made a no-op, nothing
// in the library changes) is the one to compare with it.
// Then the rate of short associations (an echo each) from an SCU in this
// process, against our server and against storescp.
//
//   bench_receive [objects per sender] [sample file] [rounds]
// BENCH_KEEP=1 keeps the stored files (their folder is printed).
#include <ace/Log_Msg.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

std::atomic<bool> g_skipFlush{false};

}  // namespace

// The library's fsync comes here (the program's own definition is found
// first); the "no flush" rows skip it.
extern "C" int fsync(int fd) {
  if (g_skipFlush) return 0;
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

using namespace DicomTest;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

// Seconds for `senders` storescu each sending `objects` copies of `file`.
double Send(int port, int senders, int objects, const std::string& file) {
  const auto started = Clock::now();
  std::vector<Platform::Process> peers;
  const char* log = getenv("BENCH_PEER_LOG");
  for (int s = 0; s < senders; ++s) {
    std::vector<std::string> argv = {"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(port)};
    for (int i = 0; i < objects; ++i) argv.push_back(file);
    peers.push_back(Start(argv, log ? Platform::ProcessSpec::Output::Capture : Platform::ProcessSpec::Output::Discard));
  }
  std::string output;
  for (Platform::Process& peer : peers) output += peer.Finish(600000).output;
  const double seconds = Since(started);
  if (log) std::ofstream(log, std::ios::app) << output;
  return seconds;
}

// Seconds for `count` associations one after the other, each opened, one
// echo answered, released: the SCU is DCMTK's, in this process.
double Associations(int port, int count) {
  T_ASC_Network* network = nullptr;
  if (ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &network).bad()) return -1;
  const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  const auto started = Clock::now();
  for (int i = 0; i < count; ++i) {
    T_ASC_Parameters* params = nullptr;
    ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU);
    ASC_setAPTitles(params, "BENCH_SCU", "CALPENO_SCP", nullptr);
    ASC_setPresentationAddresses(params, "localhost", peer.c_str());
    ASC_addPresentationContext(params, 1, UID_VerificationSOPClass, syntaxes, 1);
    T_ASC_Association* assoc = nullptr;
    if (ASC_requestAssociation(network, params, &assoc).bad() || ASC_countAcceptedPresentationContexts(params) != 1) {
      fprintf(stderr, "association %d to port %d refused\n", i, port);
      if (assoc) ASC_destroyAssociation(&assoc);
      ASC_dropNetwork(&network);
      return -1;
    }
    DIC_US status = 0;
    DcmDataset* detail = nullptr;
    DIMSE_echoUser(assoc, static_cast<DIC_US>(i + 1), DIMSE_BLOCKING, 0, &status, &detail);
    delete detail;
    ASC_releaseAssociation(assoc);
    ASC_destroyAssociation(&assoc);
  }
  const double seconds = Since(started);
  ASC_dropNetwork(&network);
  return seconds;
}

// A 512 x 512 CT of 16 bits (525 KB) made from the small sample by tiling its pixels.
bool MakeCt512(const std::string& from, const std::string& to) {
  DcmFileFormat file;
  if (file.loadFile(from.c_str()).bad()) return false;
  DcmDataset* data = file.getDataset();
  const Uint16* pixels = nullptr;
  unsigned long count = 0;
  Uint16 rows = 0, columns = 0;
  if (data->findAndGetUint16Array(DCM_PixelData, pixels, &count).bad() ||
      data->findAndGetUint16(DCM_Rows, rows).bad() || data->findAndGetUint16(DCM_Columns, columns).bad() ||
      count < static_cast<unsigned long>(rows) * columns)
    return false;
  std::vector<Uint16> tiled(512 * 512);
  for (size_t y = 0; y < 512; ++y)
    for (size_t x = 0; x < 512; ++x) tiled[y * 512 + x] = pixels[(y % rows) * columns + x % columns];
  data->putAndInsertUint16(DCM_Rows, 512);
  data->putAndInsertUint16(DCM_Columns, 512);
  data->putAndInsertUint16Array(DCM_PixelData, tiled.data(), tiled.size());
  return file.saveFile(to.c_str(), EXS_LittleEndianExplicit).good();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // DCMTK waits for delayed acknowledgements unless told otherwise, on both sides.
  setenv("TCP_NODELAY", "1", 0);
  const int perSender = argc > 1 ? atoi(argv[1]) : 200;
  std::string file = argc > 2 ? argv[2] : "";
  const int rounds = argc > 3 ? atoi(argv[3]) : 5;
  char pattern[] = "/tmp/bench-receive-XXXXXX";
  const std::string root = mkdtemp(pattern);
  if (file.empty()) {
    file = root + "/ct512.dcm";
    if (!MakeCt512(TestSupport::PydicomSample("CT_small.dcm"), file)) {
      fprintf(stderr, "cannot make the 512 x 512 CT from %s\n", TestSupport::PydicomSample("CT_small.dcm").c_str());
      return 1;
    }
  }
  struct stat info;
  if (stat(file.c_str(), &info) != 0) {
    fprintf(stderr, "no sample file %s\n", file.c_str());
    return 1;
  }
  const double megabytesPerObject = info.st_size / 1e6;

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
  DICOM::DicomHandlerFactory::registerHandler("STANDARD_ECHO", DICOM::DicomHandler::Ptr(new EchoHandler));
  std::unique_ptr<TestSupport::ReactorLoop> reactor(new TestSupport::ReactorLoop);
  ServingAssociation::running = true;
  ServingAssociation::ScheduleOne();

  // DCMTK's storescp: one process per association for the stores (as it
  // serves several at once), a single process for the short associations.
  const int scpPort = FreePort(), echoPort = FreePort();
  const std::string scpFolder = root + "/storescp";
  mkdir(scpFolder.c_str(), 0700);
  Platform::Process scp =
      Start({"storescp", "--fork", "-aet", "CALPENO_SCP", "-od", scpFolder, "-uf", std::to_string(scpPort)},
            Platform::ProcessSpec::Output::Discard);
  Platform::Process echoScp = Start({"storescp", "-aet", "CALPENO_SCP", "-od", scpFolder, std::to_string(echoPort)},
                                    Platform::ProcessSpec::Output::Discard);
  for (int waited = 0; waited < 100 && !(Listening(scpPort) && Listening(echoPort)); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  enum Row { OURS, OURS_NO_FLUSH, STORESCP, ROWS };
  const char* names[ROWS] = {"dicomkit", "dicomkit (no flush)", "storescp (no flush)"};
  const int senderCounts[] = {1, 8};
  std::vector<double> seconds[2][ROWS];
  std::vector<double> associationSeconds[2];
  const int associations = 200;
  int folders = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int s = 0; s < 2; ++s) {
      const int senders = senderCounts[s];
      // The contenders take turns, starting one further each round.
      for (int turn = 0; turn < ROWS; ++turn) {
        const Row row = static_cast<Row>((turn + round) % ROWS);
        if (row == STORESCP) {
          seconds[s][row].push_back(Send(scpPort, senders, perSender, file));
          std::system(("rm -rf '" + scpFolder + "'/*").c_str());
          continue;
        }
        const std::string folder = root + "/ours" + std::to_string(++folders);
        mkdir(folder.c_str(), 0700);
        {
          std::lock_guard<std::mutex> guard(StoreHandler::lock);
          StoreHandler::folder = folder;
        }
        StoreHandler::stored = 0;
        g_skipFlush = row == OURS_NO_FLUSH;
        const double took = Send(port, senders, perSender, file);
        g_skipFlush = false;
        if (StoreHandler::stored != senders * perSender)
          fprintf(stderr, "%s stored %d of %d objects\n", names[row], StoreHandler::stored.load(), senders * perSender);
        seconds[s][row].push_back(took);
        if (!getenv("BENCH_KEEP")) std::system(("rm -rf '" + folder + "'").c_str());
      }
    }
    const bool oursFirst = round % 2 == 0;
    for (int t = 0; t < 2; ++t) {
      const bool ours = (t == 0) == oursFirst;
      associationSeconds[ours ? 0 : 1].push_back(Associations(ours ? port : echoPort, associations));
    }
  }

  printf("receive: %d CT objects of %.0f KB per sender, medians of %d rounds, ratio ours/storescp (above 1: slower)\n",
         perSender, megabytesPerObject * 1000, rounds);
  for (int s = 0; s < 2; ++s) {
    const int objects = senderCounts[s] * perSender;
    const double peer = Median(seconds[s][STORESCP]);
    for (int row = 0; row < ROWS; ++row) {
      const double median = Median(seconds[s][row]);
      printf("  %-20s %d sender(s) %5d objects %7.3f s %8.1f objects/s %7.1f MB/s  ratio %.2f\n", names[row],
             senderCounts[s], objects, median, objects / median, objects * megabytesPerObject / median,
             median / peer);
    }
  }
  const double ours = Median(associationSeconds[0]), peer = Median(associationSeconds[1]);
  printf("associations: %d one after the other (open, echo, release), medians of %d rounds\n", associations, rounds);
  printf("  %-20s %8.1f associations/s\n", "dicomkit", associations / ours);
  printf("  %-20s %8.1f associations/s  ratio %.2f\n", "storescp", associations / peer, ours / peer);
  fflush(stdout);

  scp.Signal(SIGTERM);
  scp.Finish(10000);
  echoScp.Signal(SIGTERM);
  echoScp.Finish(10000);
  ServingAssociation::running = false;
  reactor.reset();
  if (getenv("BENCH_KEEP"))
    printf("kept %s\n", root.c_str()), fflush(stdout);
  else
    std::system(("rm -rf '" + root + "'").c_str());
  _exit(0);  // the scheduler's workers (one still waiting for an association) end with the process
}
