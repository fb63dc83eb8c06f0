// What Nagle's rule still costs: 320 distinct CT objects (CT_small tiled to
// 512 x 512, 525 KB each) sent on one association, each sender and receiver
// a whole process (timed from its start to its end), on 127.0.0.1.
//
// DCMTK leaves Nagle's rule on unless TCP_NODELAY=1 is in its environment;
// our library sets TCP_NODELAY on every association socket it opens or
// accepts, and asks for the quick acknowledgement (TCP_QUICKACK) before each
// read of one: a peer that keeps Nagle's rule holds a PDU's second segment
// until the first is acknowledged, so the rows of ours against a peer at its
// default (ours -> storescp, storescu -> ours) show what the receiver's
// delayed acknowledgement costs beside storescu -> storescp. Rows:
//   send:    our sender (bench_send_program) and storescu, to storescp
//            (--ignore: the receiver's disk does not count), with storescp
//            and storescu at their default and with TCP_NODELAY=1;
//   receive: storescu to our server (in this process, storing each object
//            durably) and to storescp (storing, no flush), storescu and
//            storescp at their default and with TCP_NODELAY=1.
// A row "at their default" shows what a peer that keeps Nagle's rule costs
// beside the same row with TCP_NODELAY=1. Medians over the rounds; the
// contenders take turns.
//
//   bench_nagle [rounds, default 3] [objects, default 320]
#include <ace/Log_Msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dicomkit/bench/CtObjects.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "dicomkit/tests/ServerHost.h"
#include "platform/Files.h"
#include "platform/testing/Samples.h"

namespace {

using namespace DicomTest;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// A program's environment: TCP_NODELAY=1, or none at all (DCMTK's default).
Platform::ProcessSpec Spec(std::vector<std::string> argv, bool noDelay) {
  Platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.output = Platform::ProcessSpec::Output::Discard;
  if (noDelay)
    spec.setVariables = {"TCP_NODELAY=1"};
  else
    spec.removeVariables = {"TCP_NODELAY"};
  return spec;
}

// Seconds a sender takes from its start to its end; negative when it failed.
double Send(std::vector<std::string> argv, const std::vector<std::string>& files, bool noDelay) {
  argv.insert(argv.end(), files.begin(), files.end());
  const auto started = Clock::now();
  Platform::Process sender(Spec(argv, noDelay));
  const Platform::ProcessResult ended = sender.Finish(1200000);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return ended.Succeeded() ? seconds : -1;
}

int Count(const std::string& folder) {
  int count = 0;
  for (const std::string& name : RegularFiles(folder)) count += !name.empty();
  return count;
}

void PrintLoad(const char* when) {
  double load[3];
  if (getloadavg(load, 3) == 3) printf("load %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
  const int objects = argc > 2 ? std::max(1, atoi(argv[2])) : 320;
  ACE_Log_Msg::instance()->priority_mask(LM_ERROR | LM_CRITICAL, ACE_Log_Msg::PROCESS);
  TestSupport::TempFolder root("bench-nagle");
  const std::vector<std::string> files =
      DicomBench::MakeObjects(TestSupport::PydicomSample("CT_small.dcm"), root.Mkdir("sources"), objects);
  if (files.empty()) {
    fprintf(stderr, "cannot make %d CT objects\n", objects);
    return 1;
  }
  struct stat info;
  stat(files[0].c_str(), &info);
  const double megabytes = static_cast<double>(info.st_size) * objects / 1e6;

  // Our server, in this process.
  DICOM::DicomScheduler::setNumThreads(4);
  dicomkit* kit = dicomkit::instance();
  if (!kit) return 1;
  const int port = FreePort();
  kit->SetSCPPort(port);
  kit->RegisterAETitle("CALPENO_SCP", false);
  DICOM::DicomHandlerFactory::registerHandler("STANDARD_CT", DICOM::DicomHandler::Ptr(new StoreHandler));
  std::unique_ptr<TestSupport::ReactorLoop> reactor(new TestSupport::ReactorLoop);
  ServingAssociation::running = true;
  ServingAssociation::ScheduleOne();

  // storescp at its default and with TCP_NODELAY=1: one ignoring what it
  // receives (the send rows), one storing it (the receive rows), of each.
  struct Scp {
    int port;
    std::string folder;
    std::unique_ptr<Platform::Process> process;
  };
  Scp scps[2][2];  // [noDelay][stores]
  for (int noDelay = 0; noDelay < 2; ++noDelay)
    for (int stores = 0; stores < 2; ++stores) {
      Scp& scp = scps[noDelay][stores];
      scp.port = FreePort();
      scp.folder = root.Mkdir("storescp" + std::to_string(noDelay) + std::to_string(stores));
      std::vector<std::string> args = {"storescp", "-aet", "CALPENO_SCP"};
      if (stores)
        args.insert(args.end(), {"-od", scp.folder, "-uf"});
      else
        args.push_back("--ignore");
      args.push_back(std::to_string(scp.port));
      scp.process.reset(new Platform::Process(Spec(args, noDelay)));
    }
  for (int waited = 0; waited < 200; ++waited) {
    bool all = Listening(port);
    for (auto& pair : scps)
      for (Scp& scp : pair) all = all && Listening(scp.port);
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const std::string self = Platform::ExecutablePath();
  const std::string program = self.substr(0, self.rfind('/') + 1) + "bench_send_program";
  enum Sender { OURS, STORESCU };
  enum Receiver { STORESCP_IGNORING, OUR_SERVER, STORESCP_STORING };
  struct Row {
    const char* name;
    Sender sender;
    Receiver receiver;
    bool noDelay;
    std::vector<double> seconds;
  };
  std::vector<Row> rows = {
      {"send: ours -> storescp (default)", OURS, STORESCP_IGNORING, false, {}},
      {"send: ours -> storescp (TCP_NODELAY=1)", OURS, STORESCP_IGNORING, true, {}},
      {"send: storescu -> storescp (default)", STORESCU, STORESCP_IGNORING, false, {}},
      {"send: storescu -> storescp (TCP_NODELAY=1)", STORESCU, STORESCP_IGNORING, true, {}},
      {"receive: storescu (default) -> ours", STORESCU, OUR_SERVER, false, {}},
      {"receive: storescu (TCP_NODELAY=1) -> ours", STORESCU, OUR_SERVER, true, {}},
      {"receive: storescu -> storescp (default)", STORESCU, STORESCP_STORING, false, {}},
      {"receive: storescu -> storescp (TCP_NODELAY=1)", STORESCU, STORESCP_STORING, true, {}},
  };
  bool failed = false;
  PrintLoad("at the start");
  for (int round = 0; round < rounds; ++round) {
    for (size_t turn = 0; turn < rows.size(); ++turn) {
      Row& row = rows[(turn + round) % rows.size()];
      int target = port;
      std::string folder;
      if (row.receiver == OUR_SERVER) {
        folder = root.Mkdir("ours" + std::to_string(round) + "-" + std::to_string(turn));
        std::lock_guard<std::mutex> guard(StoreHandler::lock);
        StoreHandler::folder = folder;
      } else {
        const Scp& scp = scps[row.noDelay][row.receiver == STORESCP_STORING];
        target = scp.port;
        folder = scp.folder;
      }
      const std::vector<std::string> sender =
          row.sender == OURS
              ? std::vector<std::string>{program, "CALPENO_SCP", "127.0.0.1", std::to_string(target)}
              : std::vector<std::string>{"storescu", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(target)};
      const double seconds = Send(sender, files, row.noDelay);
      const bool stored = row.receiver == STORESCP_IGNORING || Count(folder) == objects;
      if (seconds < 0 || !stored) {
        fprintf(stderr, "%s: failed in round %d (%d of %d stored)\n", row.name, round + 1, Count(folder), objects);
        failed = true;
      }
      row.seconds.push_back(seconds);
      if (row.receiver != STORESCP_IGNORING) std::system(("rm -rf '" + folder + "'/*").c_str());
    }
  }
  PrintLoad("at the end");
  printf("%d CT objects of %.0f KB on one association, whole processes, medians of %d rounds\n", objects,
         megabytes * 1000 / objects, rounds);
  for (size_t i = 0; i < rows.size(); ++i) {
    const double median = Median(rows[i].seconds);
    printf("  %-48s %8.3f s %8.1f objects/s %7.1f MB/s", rows[i].name, median, objects / median, megabytes / median);
    if (!rows[i].noDelay) {
      const double without = Median(rows[i + 1].seconds);
      printf("  Nagle kept: %+.1f ms/object (x%.1f)", (median - without) * 1000 / objects, median / without);
    }
    printf("\n");
  }
  printf("%s\n", failed ? "SOME TRANSFERS FAILED: the figures say nothing" : "every transfer succeeded");
  fflush(stdout);
  for (auto& pair : scps)
    for (Scp& scp : pair) {
      scp.process->Signal(SIGTERM);
      scp.process->Finish(10000);
    }
  ServingAssociation::running = false;
  reactor.reset();
  _exit(failed ? 1 : 0);  // the scheduler's workers (one still waiting for an association) end with the process
}
