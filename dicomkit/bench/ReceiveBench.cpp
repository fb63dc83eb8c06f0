// Reception beside DCMTK's storescp, on 127.0.0.1.
//
// Rows: N distinct CT objects (512 x 512, 16 bits, each its own SOP Instance
// UID and pixels) in one association from one storescu, and the same N split
// over 8 storescu at once; the contenders take turns within each round and
// the medians over the rounds are printed with the ratio ours/peer (above
// 1: we are slower). Each object we store is durably replaced before it is
// reported stored: the file written under a temporary name and flushed, renamed,
// and its folder flushed (two flushes). storescp flushes nothing, so our
// flushed row is set beside a storescp that flushes each file as it closes it
// (a preloaded shim, FlushOnCloseShim.cpp: its time plus one file flush per
// object, paid inline, as a receiver must before it answers), and our row
// "no flush" (this program's fsync made a no-op, nothing in the library
// changes) beside storescp alone. A row "file flush only" (this program's
// fsync of a folder made a no-op) shows what the folder flush costs: it pays
// the same flushes as the storescp that flushes each file. For comparison a
// third storescp row adds to storescp's time one fsync of each file it
// stored, timed one after the other once it ended. That batch is no fair
// peer: with one sender it came out up to a quarter cheaper than the same
// flushes paid inline (later files find their data and their journal entries
// already on the way), with eight it flushes one file after the other where
// storescp's eight processes flush at once.
// Every stored file is checked against the object sent.
// Then the rate of short associations (an echo each) from an SCU in this
// process, against our server and against storescp.
//
//   bench_receive [--spill[=BYTES]] [objects, default 320] [sample file, default pydicom's CT_small] [rounds]
// --spill: our server in the spill-to-file mode a host sets with
// SetLargeDataStoreInFile (BYTES, default 4096: each data set past that size
// received into a spill file, its values longer than that left there until
// the stored file is written); without it each object is received into
// memory, as the library's settings leave it.
// BENCH_KEEP=1 keeps the stored files (their folder is printed).
#include <ace/Log_Msg.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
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
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dicomkit/bench/CtObjects.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "dicomkit/tests/ServerHost.h"
#include "platform/testing/Samples.h"

namespace {

enum class Flushes { ALL, FILES_ONLY, NONE };
std::atomic<Flushes> g_flushes{Flushes::ALL};

}  // namespace

// The library's fsync comes here (the program's own definition is found
// first, once it is visible to the dynamic linker); the "no flush" rows skip
// it, the "file flush only" rows skip the flush of a folder.
extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  const Flushes flushes = g_flushes;
  if (flushes == Flushes::NONE) return 0;
  struct stat info;
  if (flushes == Flushes::FILES_ONLY && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

using namespace DicomTest;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

// Seconds for `senders` storescu at once, sender s sending its share of
// `files` (the files split in `senders` runs of equal length).
double Send(int port, int senders, const std::vector<std::string>& files) {
  const size_t share = files.size() / senders;
  const auto started = Clock::now();
  std::vector<Platform::Process> peers;
  const char* log = getenv("BENCH_PEER_LOG");
  for (int s = 0; s < senders; ++s) {
    std::vector<std::string> argv = {"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(port)};
    argv.insert(argv.end(), files.begin() + s * share, files.begin() + (s + 1) * share);
    peers.push_back(Start(argv, log ? Platform::ProcessSpec::Output::Capture : Platform::ProcessSpec::Output::Discard));
  }
  std::string output;
  for (Platform::Process& peer : peers) output += peer.Finish(600000).output;
  const double seconds = Since(started);
  if (log) std::ofstream(log, std::ios::app) << output;
  return seconds;
}

// Seconds for `sync -f` of a folder (the flush of its file system).
double SyncFolder(const std::string& folder) {
  const auto started = Clock::now();
  Start({"sync", "-f", folder}, Platform::ProcessSpec::Output::Discard).Finish(600000);
  return Since(started);
}

// Seconds for one fsync of each file in `folder`, one after the other.
double FlushEachFile(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.push_back(folder + "/" + entry->d_name);
    closedir(dir);
  }
  const auto started = Clock::now();
  for (const std::string& name : names) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (syscall(SYS_fsync, fd) != 0) fprintf(stderr, "fsync %s failed\n", name.c_str());
    close(fd);
  }
  return Since(started);
}

// The files flushed so far by the storescp with the shim: the sum of the
// counts its processes wrote to `countFile`.
int FlushedFiles(const std::string& countFile) {
  std::ifstream in(countFile);
  int total = 0, count = 0;
  while (in >> count) total += count;
  return total;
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

// A stored file's SOP Instance UID and its data set written afresh (explicit
// VR little endian, explicit lengths) without what a receiver may add of its
// own: its private block of group 0073 (where the association came from) and
// trailing padding. Empty when the file cannot be read.
struct Stored {
  std::string uid, dataset;
};
Stored ReadStored(const std::string& name) {
  Stored stored;
  DcmFileFormat file;
  OFString uid;
  if (file.loadFile(name.c_str()).bad() || file.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, uid).bad())
    return stored;
  DcmDataset* data = file.getDataset();
  delete data->remove(DCM_DataSetTrailingPadding);
  for (unsigned long i = data->card(); i-- > 0;)
    if (data->getElement(i)->getGTag() == 0x0073) delete data->remove(i);
  const E_TransferSyntax syntax = EXS_LittleEndianExplicit;
  if (data->chooseRepresentation(syntax, nullptr).bad()) return stored;
  std::string bytes(data->getLength(syntax, EET_ExplicitLength) + 1024, '\0');
  DcmOutputBufferStream out(&bytes[0], bytes.size());
  data->transferInit();
  const OFCondition written = data->write(out, syntax, EET_ExplicitLength, nullptr);
  data->transferEnd();
  void* buffer = nullptr;
  offile_off_t length = 0;
  out.flushBuffer(buffer, length);
  if (written.bad()) return stored;
  bytes.resize(static_cast<size_t>(length));
  stored.uid = uid.c_str();
  stored.dataset = std::move(bytes);
  return stored;
}

// How many files `folder` holds.
int Count(const std::string& folder) {
  int count = 0;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// How many files in `folder` hold the data set of the source object of their
// SOP Instance UID (`sources`: UID -> source file), each source once.
int CountEqual(const std::string& folder, const std::map<std::string, std::string>& sources) {
  std::set<std::string> seen;
  int equal = 0;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const Stored stored = ReadStored(folder + "/" + entry->d_name);
    const auto source = sources.find(stored.uid);
    if (source == sources.end() || !seen.insert(stored.uid).second) continue;
    const Stored sent = ReadStored(source->second);
    if (!sent.dataset.empty() && sent.dataset == stored.dataset) ++equal;
  }
  closedir(dir);
  return equal;
}

// Seconds of processor time this process (our server) has used so far.
double ProcessorSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The load averages (1, 5, 15 minutes), printed beside the figures: the
// machine may be shared.
void PrintLoad(const char* when) {
  double load[3];
  if (getloadavg(load, 3) == 3) printf("load %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
  fflush(stdout);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // DCMTK waits for delayed acknowledgements unless told otherwise, on both
  // sides: the peers started here inherit it. A storescp started without it
  // takes about 50 ms per object on 127.0.0.1 (15 times its rate with it).
  setenv("TCP_NODELAY", "1", 0);
  int spillBytes = 0;  // 0: received into memory
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--spill")
      spillBytes = 4096;
    else if (argument.rfind("--spill=", 0) == 0 && atoi(argument.c_str() + 8) > 0)
      spillBytes = atoi(argument.c_str() + 8);
    else if (argument.rfind("--", 0) == 0) {
      fprintf(stderr, "unknown option %s\n", argument.c_str());
      return 2;
    } else
      positional.push_back(argv[i]);
  }
  const int objects = positional.size() > 0 ? atoi(positional[0]) : 320;
  const std::string sample =
      positional.size() > 1 && *positional[1] ? positional[1] : TestSupport::PydicomSample("CT_small.dcm");
  const int rounds = positional.size() > 2 ? atoi(positional[2]) : 5;
  char pattern[] = "/tmp/bench-receive-XXXXXX";
  const std::string root = mkdtemp(pattern);
  const std::string sourceFolder = root + "/sources";
  mkdir(sourceFolder.c_str(), 0700);
  const std::vector<std::string> files = DicomBench::MakeObjects(sample, sourceFolder, objects);
  if (files.empty()) {
    fprintf(stderr, "cannot make %d CT objects from %s\n", objects, sample.c_str());
    return 1;
  }
  std::map<std::string, std::string> sources;  // SOP Instance UID -> its file
  for (const std::string& name : files) sources[ReadStored(name).uid] = name;
  struct stat info;
  stat(files[0].c_str(), &info);
  const double megabytesPerObject = info.st_size / 1e6;

  if (!getenv("BENCH_DEBUG")) ACE_Log_Msg::instance()->priority_mask(LM_WARNING | LM_ERROR | LM_CRITICAL, ACE_Log_Msg::PROCESS);

  // Ours.
  DICOM::DicomScheduler::setNumThreads(8);
  dicomkit* kit = dicomkit::instance();
  if (!kit) return 1;
  const int port = FreePort();
  kit->SetSCPPort(port);
  kit->RegisterAETitle("CALPENO_SCP", false);
  // The large-data settings as the library leaves them (a host calls none):
  // each object received into memory, as storescp receives it; or the
  // spill-to-file mode, its spill files in a folder of the bench's own.
  if (spillBytes > 0) {
    const std::string spillFolder = root + "/spill";
    mkdir(spillFolder.c_str(), 0700);
    kit->SetLargeDataStoreInFile(spillBytes, spillFolder.c_str());
  }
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
  // The same, each file flushed as storescp closes it; each of its processes
  // adds how many files it flushed to `flushCount`.
  const int flushPort = FreePort();
  const std::string flushFolder = root + "/storescp-flush", flushCount = root + "/flush-count";
  mkdir(flushFolder.c_str(), 0700);
  Platform::ProcessSpec flushSpec;
  flushSpec.argv = {"storescp", "--fork", "-aet", "CALPENO_SCP", "-od", flushFolder, "-uf", std::to_string(flushPort)};
  flushSpec.output = Platform::ProcessSpec::Output::Discard;
  flushSpec.setVariables = {std::string("LD_PRELOAD=") + FLUSH_ON_CLOSE_SHIM, "FLUSH_ON_CLOSE_COUNT=" + flushCount};
  Platform::Process flushScp(flushSpec);
  Platform::Process echoScp = Start({"storescp", "-aet", "CALPENO_SCP", "-od", scpFolder, std::to_string(echoPort)},
                                    Platform::ProcessSpec::Output::Discard);
  for (int waited = 0; waited < 100 && !(Listening(scpPort) && Listening(flushPort) && Listening(echoPort)); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  enum Row { OURS, OURS_FILE_FLUSH, OURS_NO_FLUSH, STORESCP_FLUSH, STORESCP_FLUSH_AFTER, STORESCP, ROWS };
  const char* names[ROWS] = {"dicomkit",
                             "dicomkit (file flush only)",
                             "dicomkit (no flush)",
                             "storescp + fsync on close",
                             "storescp, fsync each after",
                             "storescp (no flush)"};
  const Row peerOf[ROWS] = {STORESCP_FLUSH, STORESCP_FLUSH, STORESCP, STORESCP_FLUSH, STORESCP, STORESCP};
  // The contenders, in turn: their first row is timed, a second one (the
  // batch of flushes after storescp) is derived from the same run.
  const Row contenders[] = {OURS, OURS_NO_FLUSH, STORESCP, STORESCP_FLUSH, OURS_FILE_FLUSH};
  const int turns = sizeof contenders / sizeof contenders[0];
  const int senderCounts[] = {1, 8};
  std::vector<double> seconds[2][ROWS];
  std::vector<double> processorSeconds[2][ROWS];  // ours: this process's processor time
  std::vector<double> associationSeconds[2];
  const int associations = 200;
  int folders = 0;
  bool allEqual = true, allFlushed = true;
  PrintLoad("at the start");
  for (int round = 0; round < rounds; ++round) {
    for (int s = 0; s < 2; ++s) {
      const int senders = senderCounts[s];
      std::vector<std::string> sent(files.begin(), files.begin() + files.size() / senders * senders);
      // The contenders take turns, starting one further each round; each
      // starts with nothing left to flush.
      for (int turn = 0; turn < turns; ++turn) {
        const Row row = contenders[(turn + round) % turns];
        SyncFolder(root);
        std::string folder;
        if (row == STORESCP) {
          folder = scpFolder;
          const double took = Send(scpPort, senders, sent);
          seconds[s][STORESCP].push_back(took);
          seconds[s][STORESCP_FLUSH_AFTER].push_back(took + FlushEachFile(scpFolder));
        } else if (row == STORESCP_FLUSH) {
          folder = flushFolder;
          unlink(flushCount.c_str());
          seconds[s][STORESCP_FLUSH].push_back(Send(flushPort, senders, sent));
          // Its children report as they end, just after their association.
          int flushed = 0;
          for (int waited = 0; waited < 200 && (flushed = FlushedFiles(flushCount)) < static_cast<int>(sent.size());
               ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (flushed != static_cast<int>(sent.size())) {
            allFlushed = false;
            fprintf(stderr, "%s: %d of %zu files flushed\n", names[row], flushed, sent.size());
          }
        } else {
          folder = root + "/ours" + std::to_string(++folders);
          mkdir(folder.c_str(), 0700);
          {
            std::lock_guard<std::mutex> guard(StoreHandler::lock);
            StoreHandler::folder = folder;
          }
          StoreHandler::stored = 0;
          g_flushes = row == OURS_NO_FLUSH ? Flushes::NONE : row == OURS_FILE_FLUSH ? Flushes::FILES_ONLY : Flushes::ALL;
          const double processor = ProcessorSeconds();
          seconds[s][row].push_back(Send(port, senders, sent));
          processorSeconds[s][row].push_back(ProcessorSeconds() - processor);
          g_flushes = Flushes::ALL;
        }
        // In the first round every object lands once, its data set as sent
        // (byte for byte once written alike); later rounds count the files.
        const int equal = round == 0 ? CountEqual(folder, sources) : Count(folder);
        if (equal != static_cast<int>(sent.size())) {
          allEqual = false;
          fprintf(stderr, "%s: %d of %zu objects stored equal to the sent ones (%s)\n", names[row], equal, sent.size(),
                  folder.c_str());
        }
        if (!getenv("BENCH_KEEP") || row == STORESCP || row == STORESCP_FLUSH) std::system(("rm -rf '" + folder + "'/*").c_str());
      }
    }
    const bool oursFirst = round % 2 == 0;
    for (int t = 0; t < 2; ++t) {
      const bool ours = (t == 0) == oursFirst;
      associationSeconds[ours ? 0 : 1].push_back(Associations(ours ? port : echoPort, associations));
    }
  }

  bool associationsAnswered = true;
  for (const std::vector<double>& runs : associationSeconds)
    for (double run : runs) associationsAnswered = associationsAnswered && run >= 0;
  const auto stop = [&] {
    for (Platform::Process* server : {&scp, &flushScp}) {
      server->Signal(SIGTERM);
      server->Finish(10000);
    }
    echoScp.Signal(SIGTERM);
    echoScp.Finish(10000);
    ServingAssociation::running = false;
    reactor.reset();
    if (getenv("BENCH_KEEP"))
      printf("kept %s\n", root.c_str()), fflush(stdout);
    else
      std::system(("rm -rf '" + root + "'").c_str());
  };
  // Figures of runs whose outputs were not what they should be say nothing:
  // none are printed, and the bench fails.
  if (!allEqual || !allFlushed || !associationsAnswered) {
    printf("stored files: %s; storescp + fsync on close: %s; associations: %s\n",
           allEqual ? "all equal" : "DIFFER (see above)", allFlushed ? "every file flushed" : "NOT every file flushed",
           associationsAnswered ? "all answered" : "REFUSED (see above)");
    printf("no figures: the outputs were not checked equal\n");
    fflush(stdout);
    stop();
    _exit(1);
  }
  PrintLoad("at the end");
  printf("receive: %d distinct CT objects of %.0f KB, medians of %d rounds, ratio to the peer row (above 1: slower)\n",
         objects, megabytesPerObject * 1000, rounds);
  if (spillBytes > 0)
    printf("dicomkit in the spill-to-file mode: data sets past %d bytes into a spill file, values past it left there\n",
           spillBytes);
  else
    printf("dicomkit receives each data set into memory\n");
  printf("stored files: first round's data sets all equal to the sent ones, later rounds all counted\n");
  printf("storescp + fsync on close: every stored file flushed\n");
  for (int s = 0; s < 2; ++s) {
    const int count = static_cast<int>(files.size()) / senderCounts[s] * senderCounts[s];
    for (int row = 0; row < ROWS; ++row) {
      const double median = Median(seconds[s][row]), peer = Median(seconds[s][peerOf[row]]);
      printf("  %-26s %d sender(s) %5d objects %7.3f s %8.1f objects/s %7.1f MB/s", names[row], senderCounts[s], count,
             median, count / median, count * megabytesPerObject / median);
      if (row <= OURS_NO_FLUSH)
        printf("  ratio %.2f (to %s), processor %.1f ms/object", median / peer, names[peerOf[row]],
               Median(processorSeconds[s][row]) * 1000 / count);
      if (row == OURS) printf(", %.2f to the flushes after", median / Median(seconds[s][STORESCP_FLUSH_AFTER]));
      if (row == STORESCP_FLUSH || row == STORESCP_FLUSH_AFTER)
        printf("  %+.2f ms/object over storescp", (median - Median(seconds[s][STORESCP])) * 1000 / count);
      printf("\n");
    }
  }
  const double ours = Median(associationSeconds[0]), peer = Median(associationSeconds[1]);
  printf("associations: %d one after the other (open, echo, release), medians of %d rounds\n", associations, rounds);
  printf("  %-26s %8.1f associations/s\n", "dicomkit", associations / ours);
  printf("  %-26s %8.1f associations/s  ratio %.2f\n", "storescp", associations / peer, ours / peer);
  fflush(stdout);
  stop();
  _exit(0);  // the scheduler's workers (one still waiting for an association) end with the process
}
