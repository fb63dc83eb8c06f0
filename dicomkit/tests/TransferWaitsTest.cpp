// Transfers that signals interrupt and peers that take their time: a send to
// a storescp that reads slowly, and a store from storescu into the library's
// server, each while the process takes signals with handlers that do not
// restart what they interrupt (a timer's, a child's end from std::system()),
// go through whole; a response that the peer gives after the reply time-out,
// and an association whose peer is silent for as long before its first
// request, are waited for up to the inactivity time-out, and a peer that
// never answers is given up at that time-out, by name.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/tests/ServerTestSupport.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/ScriptedService.h"

using DicomTest::DcmtkPixelBytes;
using DicomTest::MultiFrame;
using DicomTest::RegularFiles;
using DicomTest::Sample;
using DicomTest::ToolkitReset;

namespace transfer_waits {

std::atomic<long> g_signals{0};
std::atomic<long> g_signalsOnTarget{0};
std::atomic<pthread_t> g_target{};

void CountSignal(int) {
  ++g_signals;
  if (pthread_equal(pthread_self(), g_target.load())) ++g_signalsOnTarget;
}

// Handlers for SIGALRM and SIGCHLD installed without SA_RESTART, so that a
// call they interrupt fails with EINTR or returns what it had done; the
// previous ones are put back when the object goes.
class InterruptingHandlers {
 public:
  InterruptingHandlers() {
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, &alarm_);
    sigaction(SIGCHLD, &action, &child_);
  }
  ~InterruptingHandlers() {
    sigaction(SIGALRM, &alarm_, nullptr);
    sigaction(SIGCHLD, &child_, nullptr);
  }
  InterruptingHandlers(const InterruptingHandlers&) = delete;
  InterruptingHandlers& operator=(const InterruptingHandlers&) = delete;

 private:
  struct sigaction alarm_ {};
  struct sigaction child_ {};
};

// Signals raised on a thread of their own until the object goes: SIGALRM
// every millisecond, at `target` or (null) at the process, and every 50 ms a
// std::system() call, whose child's end raises SIGCHLD at the process. The
// raising thread blocks both, so that what goes to the process reaches
// another thread.
class SignalRain {
 public:
  explicit SignalRain(std::optional<pthread_t> target) {
    thread_ = std::thread([this, target] {
      sigset_t both;
      sigemptyset(&both);
      sigaddset(&both, SIGALRM);
      sigaddset(&both, SIGCHLD);
      pthread_sigmask(SIG_BLOCK, &both, nullptr);
      for (long round = 0; !stop_; ++round) {
        if (target)
          pthread_kill(*target, SIGALRM);
        else
          kill(getpid(), SIGALRM);
        if (round % 50 == 0 && std::system("true") != 0) ++failedCalls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~SignalRain() {
    stop_ = true;
    thread_.join();
  }
  SignalRain(const SignalRain&) = delete;
  SignalRain& operator=(const SignalRain&) = delete;
  std::atomic<int> failedCalls{0};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Stops and continues a process over and over until the object goes (a peer
// that reads, or sends, in fits and starts: the other side's socket buffer
// fills and its calls block); continued at the end.
class Stutter {
 public:
  explicit Stutter(pid_t pid) {
    thread_ = std::thread([this, pid] {
      while (!stop_) {
        kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        kill(pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
      kill(pid, SIGCONT);
    });
  }
  ~Stutter() {
    stop_ = true;
    thread_.join();
  }
  Stutter(const Stutter&) = delete;
  Stutter& operator=(const Stutter&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A file large enough that the socket buffers between the two sides fill
// many times over (less under a sanitizer).
size_t LargeBytes() { return *TestSupport::SanitizerName() ? size_t{16u << 20} : size_t{48u << 20}; }

std::string Attribute(const std::string& file, const DcmTagKey& tag) {
  DcmFileFormat format;
  OFString value;
  if (format.loadFile(file.c_str(), EXS_Unknown, EGL_noChange, 4096).bad() ||
      format.getDataset()->findAndGetOFString(tag, value).bad())
    return "<none>";
  return value.c_str();
}

// The stored file holds the source's object: its instance, its pixel values
// byte for byte, and the attribute that follows its pixel data.
void ExpectSameObject(const std::string& stored, const std::string& source) {
  EXPECT_EQ(Attribute(stored, DCM_SOPInstanceUID), Attribute(source, DCM_SOPInstanceUID));
  const std::string sent = DcmtkPixelBytes(source);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(DcmtkPixelBytes(stored) == sent) << stored;  // not EXPECT_EQ: megabytes on failure
  DcmFileFormat format;
  ASSERT_TRUE(format.loadFile(stored.c_str(), EXS_Unknown, EGL_noChange, 4096).good());
  EXPECT_TRUE(format.getDataset()->tagExists(DcmTagKey(0xFFFA, 0xFFFA)));
}

}  // namespace transfer_waits

using namespace transfer_waits;

// A send to a storescp that stops and goes on, every write of the sender
// blocked on the full socket and interrupted by a signal: the file arrives
// whole (a write a signal cut short ended the send: "TCP I/O Error (Success)
// occurred in routine: writeDataPDU", nothing stored).
TEST(SignalsDuringTransfer, ASendToAStutteringStoreScpArrivesWhole) {
  ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("SIGNALS_SCU", false);
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-signals");
  const std::string source = MultiFrame(folder / "large.dcm", LargeBytes());
  ASSERT_FALSE(source.empty());
  const std::string received = folder.Mkdir("received");
  int port = 0;
  std::unique_ptr<Platform::Process> scp;
  for (int attempt = 0; attempt < 5 && !scp; ++attempt) {
    port = DicomTest::FreePort();
    scp.reset(new Platform::Process(DicomTest::Start({"storescp", "-aet", "STORESCP", "-od", received,
                                                      std::to_string(port)})));
    if (!TestSupport::WaitUntil([&] { return TestSupport::PortAnswers(port); }, 10000)) scp.reset();
  }
  ASSERT_TRUE(scp) << "storescp did not start";

  InterruptingHandlers handlers;
  g_target = pthread_self();
  g_signalsOnTarget = 0;
  unsigned dimseStatus = 0xFFFF;
  int sent = -1;
  int failedCalls = 0;
  {
    Stutter stutter(scp->Pid());
    SignalRain rain(pthread_self());
    sent = DICOMSCU::SendPart10File("127.0.0.1", port, "STORESCP", application, source.c_str(), dimseStatus,
                                    nullptr, 0, 0);
    failedCalls = rain.failedCalls;
  }
  EXPECT_EQ(sent, MC_NORMAL_COMPLETION) << MC_Error_Message(static_cast<MC_STATUS>(sent));
  EXPECT_EQ(dimseStatus, 0u);
  EXPECT_GT(g_signalsOnTarget.load(), 20) << "the sending thread took too few signals for the test to tell";
  EXPECT_EQ(failedCalls, 0);
  const std::vector<std::string> files = RegularFiles(received);
  ASSERT_EQ(files.size(), 1u);
  ExpectSameObject(files[0], source);
  scp->Finish(5000);
}

// The library's server stores what storescu sends while the server's
// threads take signals (every thread but the test's own, which blocks them)
// as they wait for and read its bytes: the stored object is the one sent.
// (storescu itself cannot be stopped and continued here as storescp is
// above: its socket writes have a time-out, and a write that a stop
// interrupts then fails, as DCMTK's own sends do.)
TEST(SignalsDuringTransfer, TheServerStoresWhatStorescuSendsWhole) {
  TestSupport::TempFolder out("dc-signals-server");
  const std::string source = MultiFrame(out / "large.dcm", LargeBytes());
  ASSERT_FALSE(source.empty());
  const std::string stored = out.Mkdir("stored");
  DicomTest::Server server;
  DicomTest::RegisterStoreHandlers({source}, stored);
  server.Start();
  ASSERT_NE(server.Port(), 0);

  InterruptingHandlers handlers;
  sigset_t both, before;
  sigemptyset(&both);
  sigaddset(&both, SIGALRM);
  sigaddset(&both, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &both, &before);
  g_signals = 0;
  DicomTest::ProgramResult sent;
  {
    SignalRain rain(std::nullopt);
    sent = DicomTest::RunProgram(
        {"storescu", "-aet", "SIGNALS", "-aec", "CALPENO_SCP", "127.0.0.1", std::to_string(server.Port()), source},
        240);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(sent.exitCode, 0) << sent.output;
  EXPECT_GT(g_signals.load(), 10) << "the server's threads took too few signals for the test to tell";
  const std::vector<std::string> files = RegularFiles(stored);
  ASSERT_EQ(files.size(), 1u);
  ExpectSameObject(files[0], source);
}

namespace transfer_waits {

// A store peer in Python that answers each C-STORE after as many seconds as
// its called AE title says after "WAIT" ("NEVER": it never answers).
const std::string kLateAnswerPeer = std::string(DicomTest::kPythonPeerAssociation) + R"PY(
def serve(c):
    try:
        t, rq = pdu(c)
        called = rq[4:20].strip()
        accept(c, rq)
        while True:
            m = message(c)
            if isinstance(m, str):
                break
            pc, command = m
            e = fields(command)
            sop = e[0x0002].rstrip(b'\0')
            mid = struct.unpack('<H', e[0x0110])[0]
            if called == b'NEVER':
                time.sleep(600)
            time.sleep(int(called[4:]))
            respond(c, pc, sop, 0x8001, mid, 0, None)
    except (EOFError, OSError, ValueError):
        pass
    finally:
        c.close()

serve_forever(serve, 4, 700)
)PY";

}  // namespace transfer_waits

// The response to a store is awaited for the inactivity time-out (ten
// minutes unless set), not the reply time-out: a peer that answers after
// more than the reply time-out is waited for, and one that never answers is
// given up at the inactivity time-out, the failure naming that wait (the
// response was awaited a fixed 30 s: a 2.62 GB store that storescp took
// longer to write failed with 4081).
TEST(ResponseWait, AResponseIsAwaitedForTheInactivityTimeOutAndNoLonger) {
  ToolkitReset reset;
  int seconds = 0;
  ASSERT_EQ(MC_Get_Int_Config_Value(INACTIVITY_TIMEOUT, &seconds), MC_NORMAL_COMPLETION);
  EXPECT_EQ(seconds, 600);
  EXPECT_EQ(MC_Set_Int_Config_Value(INACTIVITY_TIMEOUT, 0), MC_INVALID_PARAMETER);  // never without a bound
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("WAITING_SCU", false);
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-response-wait");
  TestSupport::ScriptedService peer(folder.Write("late.py", kLateAnswerPeer));
  ASSERT_EQ(MC_Set_Int_Config_Value(ASSOC_REPLY_TIMEOUT, 2), MC_NORMAL_COMPLETION);
  ASSERT_EQ(MC_Set_Int_Config_Value(INACTIVITY_TIMEOUT, 8), MC_NORMAL_COMPLETION);

  TestSupport::LogCapture log;
  unsigned dimseStatus = 0xFFFF;
  EXPECT_EQ(DICOMSCU::SendPart10File("127.0.0.1", peer.Port(), "WAIT4", application, Sample("CT_small.dcm").c_str(),
                                     dimseStatus, nullptr, 0, 0),
            MC_NORMAL_COMPLETION)
      << log.Text();
  EXPECT_EQ(dimseStatus, 0u);

  log.Clear();
  dimseStatus = 0xFFFF;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DICOMSCU::SendPart10File("127.0.0.1", peer.Port(), "NEVER", application, Sample("CT_small.dcm").c_str(),
                                     dimseStatus, nullptr, 0, 0),
            MC_TIMEOUT);
  // Well before the 30 s the wait used to be, whatever the load.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_TRUE(log.Contains("No response within the response wait of 8 s (INACTIVITY_TIMEOUT)")) << log.Text();
  EXPECT_TRUE(log.Contains("Timeout waiting for the partner")) << log.Text();
}

// An association whose peer says nothing for longer than the reply time-out
// after the server accepted it (storescu reads a large file before its first
// request) is served when its request comes, within the inactivity time-out;
// one silent beyond that is ended by the server.
TEST(IdleAssociation, APeerSilentLongerThanTheReplyTimeOutBeforeItsRequestIsServed) {
  DICOM::DicomHandlerFactory::registerHandler("STANDARD_ECHO", DICOM::DicomHandler::Ptr(new DicomTest::EchoHandler));
  DicomTest::Server server;
  ASSERT_EQ(MC_Set_Int_Config_Value(ASSOC_REPLY_TIMEOUT, 2), MC_NORMAL_COMPLETION);
  ASSERT_EQ(MC_Set_Int_Config_Value(INACTIVITY_TIMEOUT, 12), MC_NORMAL_COMPLETION);
  server.Start();
  ASSERT_NE(server.Port(), 0);
  T_ASC_Network* network = nullptr;
  ASSERT_TRUE(ASC_initializeNetwork(NET_REQUESTOR, 0, 30, &network).good());
  T_ASC_Parameters* params = nullptr;
  ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU);
  ASC_setAPTitles(params, "QUIET", "CALPENO_SCP", nullptr);
  ASC_setPresentationAddresses(params, "localhost", ("127.0.0.1:" + std::to_string(server.Port())).c_str());
  const char* syntaxes[] = {UID_LittleEndianImplicitTransferSyntax};
  ASC_addPresentationContext(params, 1, UID_VerificationSOPClass, syntaxes, 1);
  T_ASC_Association* assoc = nullptr;
  ASSERT_TRUE(ASC_requestAssociation(network, params, &assoc).good());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  DIC_US status = 0xFFFF;
  DcmDataset* detail = nullptr;
  EXPECT_TRUE(DIMSE_echoUser(assoc, 1, DIMSE_BLOCKING, 0, &status, &detail).good());
  delete detail;
  EXPECT_EQ(status, 0u);
  // Silent from here on: the server ends the association (an A-ABORT or the
  // connection closed), not this side's wait.
  T_ASC_PresentationContextID presentationId = 0;
  T_DIMSE_Message message;
  const OFCondition after = DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, 60, &presentationId, &message, nullptr);
  EXPECT_NE(after, DIMSE_NODATAAVAILABLE) << after.text();
  EXPECT_TRUE(after.bad());
  ASC_dropAssociation(assoc);
  ASC_destroyAssociation(&assoc);
  ASC_dropNetwork(&network);
}
