// Round trips of three calls to a servant in a child process on 127.0.0.1:
// DicomExport2::listTasks answering 10,000 tasks, Query::ListQRPAE_TitleDescriptions
// answering a composite nested 200 levels deep, and Ping. Built twice: over
// the interface library's stubs and over plain omniidl output of the same IDL.
//
//   ifacestubs_bench_<stubs|plain> [rounds]
//
// Prints one line per call: "<call> median_us=<n> min_us=<n>" over the rounds.
#include "ifacestubs/Dovrell.h"
#include "ifacestubs/Sarnith.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Both processes run this same executable, so the length the client checks in main() is the length
// the servant built.
constexpr CORBA::ULong kTasks = 10000;
// Has to stay below the 1000 levels that DecodeDepth in StubSupport.h allows, or the reply would
// be refused with MARSHAL instead of timed.
constexpr int kDepth = 200;

// The task list is built once, here, so the timed call pays for copying and sending it but not for
// filling it. The operations that the benchmark does not call give the smallest valid answer.
class Export : public POA_Dovrell::DicomExport2 {
 public:
  Export() {
    // Indexing a CORBA sequence does not grow it, so the length is set before the loop writes.
    tasks_.length(kTasks);
    for (CORBA::ULong i = 0; i < kTasks; ++i) {
      Dovrell::ExportItem2& t = tasks_[i];
      t.remoteAeTitle = "REMOTE_AE";
      t.remoteConfigDescription = "Remote archive";
      t.userDescription = "export of a study";
      t.userEmail = "user@example.org";
      t.stat = Dovrell::NORMAL;
      t.studyUrl.length(1);
      t.studyUrl[0] = "vqk://host/1.2.840.113619.2.55.3.604688119.868.1234567890.123";
      t.Id = std::to_string(i).c_str();
      t.user = "user";
      t.type = Dovrell::UserExport;
      t.status = Dovrell::COMPLETE;
      t.retryCount = i % 3;
      // creationDT is filled first because scheduleDT, completedDT and examDT take copies of it
      // further down.
      t.creationDT.dtDate = 20261215;
      t.creationDT.dtTime = i;
      t.scheduleDT = t.creationDT;
      t.completedDT = t.creationDT;
      t.remoteIP = "127.0.0.1";
      t.remotePort = "104";
      t.numImages = 100 + i;
      t.numImagesSent = 100 + i;
      t.errorMessage = "";
      t.error = Dovrell::None;
      t.MRN = "MRN0001";
      t.Accession = "ACC0001";
      t.examDT = t.creationDT;
    }
  }
  char* submit(const Dovrell::DicomExportRequest&) override { return CORBA::string_dup("1"); }
  char* submitAnonymized(const Dovrell::DicomExportRequest&, const Calpeno::StringPairSeq&) override {
    return CORBA::string_dup("1");
  }
  Calpeno::StringSeq* listRemoteConfigurations() override { return new Calpeno::StringSeq; }
  Dovrell::ExportItem2Seq* listTasks(const Dovrell::ExportListFilter&) override {
    // The caller of a servant method owns the returned sequence and deletes it, so this hands out
    // a copy and keeps tasks_ for the next round. That copy is part of the measured time.
    return new Dovrell::ExportItem2Seq(tasks_);
  }
  Dovrell::ExportItem2* getExportItem(const char*) override { return new Dovrell::ExportItem2(tasks_[0]); }
  void retry(const char*) override {}
  void remove(const char*) override {}
  void Ping() override {}

 private:
  Dovrell::ExportItem2Seq tasks_;
};

class Query : public POA_Sarnith::Query {
 public:
  Query() {
    // Walks down the tree while building it. Setting the length of a level's Children never
    // resizes a sequence higher up, so the pointer to the current level stays valid.
    Sarnith::Composite* level = &deep_;
    for (int i = 0; i < kDepth; ++i) {
      level->ID = "1.2.3";
      level->Elements.length(1);
      level->Elements[0].Tag = 0x00100010;
      level->Elements[0].Value.STValue("Doe^Jane");
      level->Children.length(1);
      // After i = 0 this points to deep_.Children[0]. After i = 199 it points to a composite below
      // the 200 filled ones, which stays as constructed and ends the nesting.
      level = &level->Children[0];
    }
  }
  Calpeno::StringSeq* ListQRPAE_Descriptions() override { return new Calpeno::StringSeq; }
  Sarnith::Composite* ListQRPAE_TitleDescriptions() override { return new Sarnith::Composite(deep_); }
  Sarnith::Composite* QueryArchive(const Sarnith::Composite&, const char*, const char*, CORBA::Long,
                                   CORBA::Boolean& truncated) override {
    truncated = 0;
    return new Sarnith::Composite;
  }
  Sarnith::QueryID SubmitMoveQuery(const Sarnith::QueryItem&) override { return 0; }
  Sarnith::QueryItemSeq* ListQueue(const char*, CORBA::Boolean) override { return new Sarnith::QueryItemSeq; }
  void RemoveQueryItem(Sarnith::QueryID) override {}
  void ActivateQueryItem(Sarnith::QueryID) override {}
  void ActivateAllErroredItems(const char*) override {}
  void Ping() override {}

 private:
  Sarnith::Composite deep_;
};

// Client and server get the same message limit, 268435456 bytes or 256 MiB, because the sender and
// the receiver of a reply each apply their own.
CORBA::ORB_ptr initOrb(bool server) {
  int argc = 0;
  const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {"giopMaxMsgSize", "268435456"},
                              {nullptr, nullptr}};
  // The client starts at the second row and so opens no listening endpoint of its own. The
  // endPoint row must therefore stay first in the table.
  return CORBA::ORB_init(argc, nullptr, "omniORB4", server ? options : options + 1);
}

int serve() {
  CORBA::ORB_var orb = initOrb(true);
  CORBA::Object_var rootObject = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(rootObject);
  // The Servant_var drops the creator's reference at the end of serve(), while the POA holds its
  // own reference from activate_object() on.
  PortableServer::Servant_var<Export> exporter = new Export;
  PortableServer::Servant_var<Query> query = new Query;
  PortableServer::ObjectId_var exportId = poa->activate_object(exporter);
  PortableServer::ObjectId_var queryId = poa->activate_object(query);
  CORBA::Object_var exportObject = poa->id_to_reference(exportId);
  CORBA::Object_var queryObject = poa->id_to_reference(queryId);
  PortableServer::POAManager_var manager = poa->the_POAManager();
  // A root POA's manager starts out holding requests. Activating it before the references are
  // printed means the parent's first call is served at once.
  manager->activate();
  CORBA::String_var exportIor = orb->object_to_string(exportObject);
  CORBA::String_var queryIor = orb->object_to_string(queryObject);
  // main() depends on this layout: export reference, query reference, then the word ready on a
  // line of its own. The flush by std::endl is needed because run() blocks next, and buffered text
  // would not reach the waiting parent.
  std::cout << exportIor.in() << '\n' << queryIor.in() << "\nready" << std::endl;
  orb->run();  // until SIGTERM ends the process
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--serve") return serve();
  // Without an argument there are 30 rounds. Text that is not a number, zero and negative counts
  // become 1, so the list of timings is never empty.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

  Platform::ProcessSpec spec;
  // Starts this same program as the server, so both ends use the same stubs, either the library's
  // or the plain ones.
  spec.argv = {Platform::ExecutablePath(), "--serve"};
  Platform::Process server(spec);
  if (!server.WaitForOutput("\nready\n", 10000)) {
    std::fprintf(stderr, "the servant process did not start\n");
    return 1;
  }
  const std::string out = server.Output();
  const size_t first = out.find('\n');
  const std::string exportIor = out.substr(0, first);
  // The second reference lies between the first two newlines. For "A\nB\nready\n", first is 1 and
  // the next newline is at 3, so one character is taken from position 2: "B".
  const std::string queryIor = out.substr(first + 1, out.find('\n', first + 1) - first - 1);

  int result = 0;
  {
    CORBA::ORB_var orb = initOrb(false);
    CORBA::Object_var exportObject = orb->string_to_object(exportIor.c_str());
    Dovrell::DicomExport2_var exporter = Dovrell::DicomExport2::_narrow(exportObject);
    CORBA::Object_var queryObject = orb->string_to_object(queryIor.c_str());
    Sarnith::Query_var query = Sarnith::Query::_narrow(queryObject);
    Dovrell::ExportListFilter filter{};

    // The lambdas hold references to exporter, query and filter, so they may only run inside this
    // block. Results are released within the lambda, so a timing covers decoding and freeing the
    // answer as well as the trip.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"listTasks_10000", [&] {
           Dovrell::ExportItem2Seq_var tasks = exporter->listTasks(filter);
           // Stops the run on a short or overlong list, so that no figure is printed for a wrong
           // answer.
           if (tasks->length() != kTasks) std::abort();
         }},
        {"composite_200_deep", [&] { Sarnith::Composite_var deep = query->ListQRPAE_TitleDescriptions(); }},
        {"Ping", [&] { query->Ping(); }},
    };
    for (const auto& call : calls) {
      call.second();  // connection and first-call costs stay out of the figures
      std::vector<double> micros;
      for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        call.second();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      }
      std::sort(micros.begin(), micros.end());
      // With an even number of rounds this is the upper of the two middle values: for 30 rounds
      // index 15, the 16th smallest.
      std::printf("%s median_us=%.0f min_us=%.0f\n", call.first, micros[micros.size() / 2], micros.front());
    }
    orb->destroy();
  }
  // The child sits in orb->run() and does not end by itself. It is signalled only after the
  // client's ORB and references are gone.
  server.Signal(SIGTERM);
  server.Finish(2000);
  return result;
}
