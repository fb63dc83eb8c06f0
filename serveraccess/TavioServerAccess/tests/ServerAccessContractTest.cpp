// The server-access contract through the real surrogate host: every method
// of the four interfaces against the recording fakes, object sharing across
// client processes, references of a killed client, the stubs' refusal of
// requests that do not decode, the module's registration, its singleton
// factory and the catch-all at a method's boundary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/ModuleLock.h"
#include "platform/Registry.h"
#include "platform/RuntimeFolder.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/ChildRoles.h"
#include "platform/testing/TestKit.h"
#include "serveraccess/TavioServerAccess/ServerAccessConventions.h"
#include "serveraccess/TavioServerAccess/SingletonClassFactory.h"
#include "serveraccess/TavioServerAccess/TavioServerAccess.h"
#include "serveraccess/objbridge/ServerAccessMarshal.h"
#include "serveraccess/objbridge/objbridge.h"
#include "serveraccess/testing/RecordingServerAccess.h"

using namespace RecordingServerAccess;
using namespace TavioServerAccessLib;
using Platform::HRESULT;

namespace {

// Checks the server-access contract at three depths: through activation and a separate host
// process, by handing request bytes straight to ServerAccessContract::Serve, and by calling the
// module's entry points and factory in this process. The objects behind activation live in the
// host, so the fixture tests learn what happened there by reading the record file named in
// SA_RECORD_FILE. Arguments and results are derived from a method's id and an argument's position,
// which lets the test work out the expected line and answers for itself. Child roles act as
// further clients, kept in step by the words they print and by files in a shared folder.
constexpr const char* kUserClasses = "HKEY_CURRENT_USER\\Software\\Classes";

// Reads the file anew on each call; a file that does not exist yet gives an empty list, so polling
// may begin before the host has written anything.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The recording module registered as the class, a record file, and a host
// that ends soon after its last client.
class ContractTest : public ::testing::Test {
 protected:
  // Members are set up in the order they are declared, not as listed here: folder_ must stay above
  // record_, whose path is built from it, and both variables are set before a test body can start
  // a host. Teardown runs the other way, so the variables are put back before the folder goes.
  ContractTest()
      : record_(folder_.path() + "/record.txt"),
        recordVariable_("SA_RECORD_FILE", record_.c_str()),
        graceVariable_("CALPENO_SURROGATE_GRACE_MS", "300") {
    // ASSERT_ cannot be used in a constructor, so a failed registration is reported here but the
    // test body still runs.
    EXPECT_EQ(TavioServerAccessModule::RegisterModule(kUserClasses, RECORDING_MODULE), Platform::S_OK);
  }
  // Looks at least once, even with a zero timeout, then every 20 ms until the deadline. It matches
  // any part of a line and also finds lines written before the call, so a test that waits for
  // something new must first know that the line is not there yet.
  bool WaitForLine(const std::string& part, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
      for (const std::string& line : Lines(record_))
        if (line.find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // Each test's own runtime folders: a host an earlier test started (and
  // that has not ended yet) is never the one this test reaches.
  TestSupport::ScopedRuntimeFolders runtimeFolders_;
  TestSupport::TempFolder folder_{"sa-contract"};
  std::string record_;
  TestSupport::ScopedVariable recordVariable_;
  TestSupport::ScopedVariable graceVariable_;
};

// --- One call with samples, as a viewer makes it --------------------------------

template <class P, class = void>
struct Slot;
// Takes plain values and references alike, because the reference is stripped before the pointer
// test. The slot owns a decayed copy, so what Arg returns stays valid for the whole call.
template <class P>  // [in]
struct Slot<P, std::enable_if_t<!std::is_pointer_v<std::remove_reference_t<P>>>> {
  std::decay_t<P> value{};
  void Prepare(int id, int pos, std::string& line) {
    Make(id, pos, value);
    line += " " + Describe(value);
  }
  const std::decay_t<P>& Arg() { return value; }
  void Check(int, int) {}
};
// The value specialisation below excludes const pointees, which leaves `const T*` to this one.
template <class T>  // [in] pointer
struct Slot<const T*> {
  T value{};
  void Prepare(int id, int pos, std::string& line) {
    Make(id, pos, value);
    line += " " + Describe(value);
  }
  const T* Arg() { return &value; }
  void Check(int, int) {}
};
// Prepare adds nothing to the expected line, since an [out] argument is not part of what was sent.
// Check gives back the reference the call handed out, and that release may itself add a line to
// the record.
template <class T>  // [out] interface
struct Slot<T*, std::enable_if_t<std::is_pointer_v<T>>> {
  T value = nullptr;
  void Prepare(int, int, std::string&) {}
  T* Arg() { return &value; }
  void Check(int, int) {
    EXPECT_NE(value, nullptr);
    if (value) value->Release();
  }
};
template <class T>  // [out] or [in, out] value
struct Slot<T*, std::enable_if_t<!std::is_pointer_v<T> && !std::is_const_v<T>>> {
  T value{};
  void Prepare(int id, int pos, std::string& line) {
    // Only an [in, out] type is filled and described; a pure [out] value stays value-initialised
    // and is left out of the expected line.
    if (InOutRecord<T>::value) {
      Make(id, pos, value);
      line += " " + Describe(value);
    }
  }
  T* Arg() { return &value; }
  void Check(int id, int pos) {
    T expected{};
    // The answer is the sample for id + 50: method 4 at position 2 sends Make(4, 2) and expects
    // Make(54, 2) back. The offset sets the expected answer apart from the value that was sent.
    Make(id + 50, pos, expected);
    EXPECT_EQ(Describe(value), Describe(expected)) << "out argument " << pos;
  }
};

// Deduces the argument types from the method pointer, so each parameter picks its own Slot and a
// changed signature needs no edit here. The slots build the expected record line, lend their
// values to the call and then check what came back.
template <class I, class... P>
void CallWithSamples(const std::string& record, I* object, const char* interfaceName, const char* name, int id,
                     HRESULT (I::*method)(P...)) {
  SCOPED_TRACE(std::string(interfaceName) + "." + name);
  std::tuple<Slot<P>...> slots;
  std::string line = std::string(" ") + interfaceName + "." + name;
  int pos = 0;
  // A comma fold runs left to right, so the positions count 0, 1, 2 in parameter order and the
  // line lists the arguments in that order.
  std::apply([&](auto&... s) { (s.Prepare(id, pos++, line), ...); }, slots);
  // The order in which call arguments are evaluated is not fixed, so Arg must stay free of side
  // effects.
  const HRESULT hr = std::apply([&](auto&... s) { return (object->*method)(s.Arg()...); }, slots);
  EXPECT_EQ(hr, ResultOf(id));
  const std::vector<std::string> lines = Lines(record);  // before an [out] object's release adds its line
  pos = 0;
  std::apply([&](auto&... s) { (s.Check(id, pos++), ...); }, slots);
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  // Guards the subtraction below: with a shorter last line the unsigned difference would wrap and
  // substr would throw.
  ASSERT_GE(last.size(), line.size());
  // Compares only the tail, because a record line begins with the process and the object, which
  // differ from run to run. The expected text starts with a space, so the interface name has to
  // match as a whole word.
  EXPECT_EQ(last.substr(last.size() - line.size()), line);
}

// Handed to the SA_METHODS_ lists, which expand it once per method. It relies on `object`,
// `InterfaceName` and the alias `Interface` of the surrounding block; `params` and `args` are not
// needed, as the types come from the method pointer.
#define SA_CALL_CASE(id, name, params, args) \
  CallWithSamples(record_, object, InterfaceName, #name, id, &Interface::name);

}  // namespace

TEST_F(ContractTest, EveryMethodOfTheFourInterfacesCrossesWithItsArgumentsOutsAndResult) {
  IServerAccess* access = nullptr;
  ASSERT_EQ(CoCreateInstanceServerAccess(reinterpret_cast<void**>(&access)), Platform::S_OK);
  ASSERT_NE(access, nullptr);
  {
    using Interface = IServerAccess;
    const char* InterfaceName = "IServerAccess";
    IServerAccess* object = access;
    // Objects returned during this run are released by their slots, which is why a transport and a
    // provider are asked for again below.
    SA_METHODS_IServerAccess(SA_CALL_CASE)
  }
  ISAStudyTransport* transport = nullptr;
  access->CreateStudyTransport("1.2", "url", TRANSPORT_TYPE_FS, "p", "id", "acc", "c", LOCAL_LEVEL, 0, 0, &transport);
  ASSERT_NE(transport, nullptr);
  {
    using Interface = ISAStudyTransport;
    const char* InterfaceName = "ISAStudyTransport";
    ISAStudyTransport* object = transport;
    SA_METHODS_ISAStudyTransport(SA_CALL_CASE)
  }
  ISACoeffProvider* provider = nullptr;
  access->CreateCoeffProvider("1.2", &provider);
  ASSERT_NE(provider, nullptr);
  {
    using Interface = ISACoeffProvider;
    const char* InterfaceName = "ISACoeffProvider";
    ISACoeffProvider* object = provider;
    SA_METHODS_ISACoeffProvider(SA_CALL_CASE)
  }
  PIXELINTERFACEATTRIB attributes;
  IPixelData* pixels = nullptr;
  provider->InitImage(&attributes, &pixels);
  ASSERT_NE(pixels, nullptr);
  {
    using Interface = IPixelData;
    const char* InterfaceName = "IPixelData";
    IPixelData* object = pixels;
    SA_METHODS_IPixelData(SA_CALL_CASE)
  }
  // The host's objects go with the last reference of this process.
  pixels->Release();
  provider->Release();
  transport->Release();
  access->Release();
  // The final release runs in the host and may be recorded after Release has returned here, so the
  // line is waited for.
  EXPECT_TRUE(WaitForLine("~IPixelData"));
  EXPECT_TRUE(WaitForLine("~ISAStudyTransport"));
}

// GetStudySize's error text goes to the object and nothing comes back
// through it: the response holds the two sizes and no more.
TEST(ServerAccessStubs, GetStudySizeAnswersTheTwoSizesOnly) {
  ReleasingExporter exporter;
  auto* transport = new Fake<ISAStudyTransport>();
  // One byte for present, a four-byte length with the low byte first, then the text: 1 + 4 + 3 = 8
  // bytes.
  std::vector<uint8_t> request{1, 3, 0, 0, 0, 'a', 'b', 'c'};  // present, 3 bytes
  Platform::LocalCallBytes outs;
  EXPECT_EQ(ServerAccessContract::Serve(IID_ISAStudyTransport, static_cast<ISAStudyTransport*>(transport), 3,
                                        Platform::LocalCallBytes(request.begin(), request.end()), outs, exporter),
            ResultOf(3));
  // Two sizes of 8 bytes each; any returned error text would make this larger.
  EXPECT_EQ(outs.size(), 16u);
  transport->Release();
}

// Requests that do not decode never reach the object.
TEST(ServerAccessStubs, RequestsThatDoNotDecodeAreRefused) {
  ReleasingExporter exporter;
  TestSupport::TempFolder folder("sa-stubs");
  const std::string record = folder.path() + "/record.txt";
  // Set before the fake is made, so that whatever it records lands in this test's folder.
  TestSupport::ScopedVariable recording("SA_RECORD_FILE", record.c_str());
  auto* provider = new Fake<ISACoeffProvider>();
  struct Case {
    uint16_t method;
    std::vector<uint8_t> args;
  };
  // In the second case the count says one string, its marker says present and its length says 5,
  // but one byte follows. Method 4 takes a two-byte short, so one byte is too few and three are
  // too many. Numbers 0 and 6 lie just outside this interface's methods.
  const Case cases[] = {
      {1, {0xFF, 0xFF, 0xFF, 0xFF}},                // an array count beyond the bytes
      {1, {1, 0, 0, 0, 1, 5, 0, 0, 0, 'a'}},        // a byte string cut short
      {4, {1}},                                     // a short cut short
      {4, {1, 0, 0}},                               // a byte left over
      {3, {0}},                                     // arguments where none are taken
      {6, {}},                                      // no such method
      {0, {}},
  };
  for (const Case& c : cases) {
    Platform::LocalCallBytes outs;
    EXPECT_EQ(ServerAccessContract::Serve(IID_ISACoeffProvider, static_cast<ISACoeffProvider*>(provider), c.method,
                                          Platform::LocalCallBytes(c.args.begin(), c.args.end()), outs, exporter),
              Platform::RPC_X_BAD_STUB_DATA)
        << "method " << c.method;
  }
  provider->Release();
  // A request that had reached the fake would have left a line of its own; its destruction is the
  // one thing allowed here.
  for (const std::string& line : Lines(record)) EXPECT_NE(line.find("~ISACoeffProvider"), std::string::npos) << line;
  // Has to change together with the interface's method list.
  EXPECT_EQ(ServerAccessContract::MethodCount(IID_ISAStudyTransport), 28);
}

// The bridge's section-name call on a pixel-data handle: refused unless
// its level decodes, on no other interface, and answered E_NOINTERFACE by
// an object that cannot name its sections; the bridge refuses a null
// object or name.
TEST(ServerAccessStubs, TheBridgesSectionNameCallIsRefusedUnlessItDecodesAndTheObjectNamesSections) {
  ReleasingExporter exporter;
  TestSupport::TempFolder folder("sa-stubs");
  TestSupport::ScopedVariable recording("SA_RECORD_FILE", (folder.path() + "/record.txt").c_str());
  auto* pixels = new Fake<IPixelData>();
  // The level is four bytes with the low byte first, so the last case decodes as level 1 and gets
  // as far as the object.
  const struct {
    std::vector<uint8_t> args;
    HRESULT result;
  } cases[] = {
      {{1, 0}, Platform::RPC_X_BAD_STUB_DATA},           // the level cut short
      {{1, 0, 0, 0, 9}, Platform::RPC_X_BAD_STUB_DATA},  // a byte left over
      {{1, 0, 0, 0}, Platform::E_NOINTERFACE},
  };
  for (const auto& c : cases) {
    Platform::LocalCallBytes outs;
    EXPECT_EQ(ServerAccessContract::Serve(IID_IPixelData, static_cast<IPixelData*>(pixels),
                                          ServerAccessContract::kSectionNameMethod,
                                          Platform::LocalCallBytes(c.args.begin(), c.args.end()), outs, exporter),
              c.result);
  }
  auto* provider = new Fake<ISACoeffProvider>();
  Platform::LocalCallBytes outs;
  const std::vector<uint8_t> level{1, 0, 0, 0};
  // The same bytes decode for a pixel-data handle, so this refusal comes from the interface and
  // not from the arguments.
  EXPECT_EQ(ServerAccessContract::Serve(IID_ISACoeffProvider, static_cast<ISACoeffProvider*>(provider),
                                        ServerAccessContract::kSectionNameMethod,
                                        Platform::LocalCallBytes(level.begin(), level.end()), outs, exporter),
            Platform::RPC_X_BAD_STUB_DATA);
  // Starts out non-empty, so the check below shows that a failing call still clears the caller's
  // buffer.
  char name[64] = "x";
  EXPECT_EQ(GetPixelDataSectionName(static_cast<IPixelData*>(pixels), 0, name, sizeof name), Platform::E_NOINTERFACE);
  EXPECT_EQ(name[0], '\0');
  EXPECT_EQ(GetPixelDataSectionName(nullptr, 0, name, sizeof name), Platform::E_POINTER);
  EXPECT_EQ(GetPixelDataSectionName(static_cast<IPixelData*>(pixels), 0, nullptr, 0), Platform::E_POINTER);
  provider->Release();
  pixels->Release();
}

// Sleeps at most 2000 times 10 ms, about 20 seconds. The last look counts a file that appeared
// during the final sleep.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 2000 && access(path.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return access(path.c_str(), F_OK) == 0;
}

// A client process: once "start" exists in SA_BARRIER, activates and
// registers itself; once "go" exists, leaves (releasing all).
CALPENO_CHILD_ROLE(Registers, "register") {
  // The alarm's default action ends the process, so a child does not linger when the test that
  // started it fails before letting it go.
  alarm(30);
  const std::string barrier = std::getenv("SA_BARRIER");
  std::printf("ready\n");
  // Output to a pipe is held in a buffer and _exit does not write it out, so without the flush the
  // parent would wait in vain for the word.
  std::fflush(stdout);
  // The exit code tells the parent what went wrong: 3 for no start signal, 1 for a failed
  // activation, 2 for an unexpected registration result.
  if (!WaitForFile(barrier + "/start")) _exit(3);
  IServerAccess* serverAccess = nullptr;
  if (CoCreateInstanceServerAccess(reinterpret_cast<void**>(&serverAccess)) != Platform::S_OK || !serverAccess)
    _exit(1);
  const HRESULT hr = serverAccess->RegisterProcess(getpid());
  std::printf("registered\n");
  std::fflush(stdout);
  // Keeps the reference until all children have registered. If early ones left first, the host
  // could run out its short grace time and a later child would start a second one.
  WaitForFile(barrier + "/go");
  serverAccess->Release();
  _exit(hr == ResultOf(3) ? 0 : 2);
}

// A client process that holds a study transport until it is killed.
CALPENO_CHILD_ROLE(HoldsATransport, "hold") {
  alarm(30);
  IServerAccess* access = nullptr;
  ISAStudyTransport* transport = nullptr;
  if (CoCreateInstanceServerAccess(reinterpret_cast<void**>(&access)) != Platform::S_OK) _exit(1);
  access->CreateStudyTransport("1.2", "u", TRANSPORT_TYPE_FS, "", "", "", "", LOCAL_LEVEL, 0, 0, &transport);
  // Printed after the transport has arrived, so a parent that reads "holding" knows there is a
  // reference to lose.
  std::printf("%s\n", transport ? "holding" : "no transport");
  std::fflush(stdout);
  // Neither SIGKILL nor the unhandled alarm returns from here, so both end the process with its
  // references still held.
  pause();
  _exit(0);
}

// Processes activating at once start one host, and all get its one object.
TEST_F(ContractTest, ProcessesActivatingAtOnceShareOneHostAndOneObject) {
  TestSupport::ScopedVariable barrier("SA_BARRIER", folder_.path().c_str());
  std::vector<Platform::Process> children;
  for (int i = 0; i < 6; ++i)
    children.push_back(TestSupport::StartRole("register"));
  // Every child is up and waiting before "start" is written, so the activations fall close
  // together and are not spread out by process start-up.
  for (Platform::Process& child : children) ASSERT_TRUE(child.WaitForOutput("ready", 20000)) << child.Output();
  folder_.Write("start", "");
  // Must come before "go" is written, so that all six references are held at the same time.
  for (Platform::Process& child : children) ASSERT_TRUE(child.WaitForOutput("registered", 20000)) << child.Output();
  folder_.Write("go", "");
  for (Platform::Process& child : children) {
    const Platform::ProcessResult result = child.Finish(30000);
    EXPECT_TRUE(result.exited && result.exitCode == 0) << result.output;
  }
  std::set<std::string> hosts;
  int registrations = 0;
  for (const std::string& line : Lines(record_)) {
    // The record also holds lines of other calls; just the registrations name the process and
    // object that served each child.
    if (line.find("IServerAccess.RegisterProcess") == std::string::npos) continue;
    ++registrations;
    std::istringstream words(line);
    std::string pid, object;
    words >> pid >> object;
    // Six lines with the same process and object leave one entry in the set; a second host, or a
    // second object in the same host, would make it two.
    hosts.insert(pid + " " + object);
  }
  EXPECT_EQ(registrations, 6);
  EXPECT_EQ(hosts.size(), 1u);
}

// A client killed with SIGKILL releases what it held: the object's final
// release runs in the host.
TEST_F(ContractTest, AKilledClientsReferencesAreReleased) {
  Platform::Process child = TestSupport::StartRole("hold");
  ASSERT_TRUE(child.WaitForOutput("holding", 20000)) << child.Output();
  // Shows that nothing was released while the client lives; otherwise an earlier line could
  // satisfy the wait at the end.
  EXPECT_FALSE(WaitForLine("~ISAStudyTransport", 200));
  // SIGKILL cannot be caught, so the child runs no release code of its own and the host has to
  // notice the loss.
  child.Signal(SIGKILL);
  ASSERT_TRUE(child.Wait(10000));
  EXPECT_TRUE(WaitForLine("~ISAStudyTransport"));
}

// A module that does not load: the host, listening while it loads the
// module, refuses the activation that waited for it, and ends (its socket
// goes with it).
TEST_F(ContractTest, AModuleThatDoesNotLoadFailsTheActivationAndItsHostEnds) {
  // Replaces the fixture's registration of the same class with the path of a plain text file.
  ASSERT_EQ(TavioServerAccessModule::RegisterModule(kUserClasses, folder_.Write("not-a-module.so", "text")),
            Platform::S_OK);
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstanceServerAccess(&object), Platform::CO_E_SERVER_EXEC_FAILURE);
  EXPECT_EQ(object, nullptr);
  // Works out the socket's path from the user's runtime folder and the class id, so the test can
  // watch for a file that the host creates and removes.
  const std::string socket = Platform::RuntimeFolder(Platform::RuntimeScope::User) + "/com-" +
                             Platform::RuntimeObjectName(Platform::GuidText(CLSID_ServerAccess));
  bool gone = false;
  // Looks up to 500 times at 20 ms intervals, about 10 seconds, since the host ends on its own
  // time after the activation has already failed.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = access(socket.c_str(), F_OK) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

// Without a usable $XDG_RUNTIME_DIR the user's runtime folder lies below
// $TMPDIR; below a long one the host's socket path is longer than a socket
// address holds. The host listens all the same, and serves.
TEST_F(ContractTest, AHostWhoseSocketPathIsLongerThanAnAddressServes) {
  const std::string longTemp = folder_.path() + "/" + std::string(90, 't');
  ASSERT_EQ(mkdir(longTemp.c_str(), 0700), 0);
  TestSupport::TempFolder config("sa-config");
  TestSupport::ScopedVariable temp("TMPDIR", longTemp);
  TestSupport::ScopedVariable configHome("XDG_CONFIG_HOME", config.path());
  TestSupport::ScopedVariable runtime("XDG_RUNTIME_DIR", nullptr);
  // Computed after the variables are changed, because the runtime folder depends on them.
  const std::string socket = Platform::RuntimeFolder(Platform::RuntimeScope::User) + "/com-" +
                             Platform::RuntimeObjectName(Platform::GuidText(CLSID_ServerAccess));
  // Without this check and the next, a runtime folder placed elsewhere would let the test pass
  // with a short path.
  ASSERT_EQ(socket.rfind(longTemp, 0), 0u);
  // A Linux socket address has 108 bytes for the path, which leaves 107 characters and a
  // terminating zero.
  ASSERT_GT(socket.size(), 107u);
  IServerAccess* access = nullptr;
  ASSERT_EQ(CoCreateInstanceServerAccess(reinterpret_cast<void**>(&access)), Platform::S_OK);
  EXPECT_EQ(access->RegisterProcess(getpid()), ResultOf(3));
  EXPECT_TRUE(WaitForLine("IServerAccess.RegisterProcess"));
  access->Release();
}

TEST(ServerAccessModule, RegistrationWritesTheClassWhereActivationFindsIt) {
  TestSupport::ScopedRegistryRoot root;
  namespace R = Platform::Registry;
  struct Case {
    const char* isLua;
    std::string root;
  };
  // Goes through the same checks twice: with IS_LUA set to 1 the class is written for the current
  // user, without it for the whole machine.
  for (const Case& c : {Case{"1", kUserClasses}, Case{nullptr, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"}}) {
    TestSupport::ScopedVariable lua("IS_LUA", c.isLua);
    ASSERT_EQ(DllRegisterServer(), Platform::S_OK);
    const std::string clsid = c.root + "\\CLSID\\{8EA6D299-F688-456B-BE5E-29CA6E318440}";
    // GetString gives an optional, so a value that is absent fails the comparison just as a wrong
    // one does.
    EXPECT_EQ(R::GetString(clsid, ""), "ServerAccess Class");
    EXPECT_EQ(R::GetString(clsid + "\\ProgID", ""), "TavioServerAccess.ServerAccess.4.3");
    EXPECT_EQ(R::GetString(clsid + "\\VersionIndependentProgID", ""), "TavioServerAccess.ServerAccess");
    EXPECT_EQ(R::GetString(clsid + "\\InprocServer32", "ThreadingModel"), "Free");
    // The folder depends on where the module was built, so only the library's name is looked for;
    // value_or lets a missing value fail the search without throwing.
    EXPECT_NE(R::GetString(clsid + "\\InprocServer32", "").value_or("").find("libTavioServerAccess"),
              std::string::npos);
    EXPECT_EQ(R::GetString(clsid, "AppID"), "{8EA6D299-F688-456B-BE5E-29CA6E318440}");
    EXPECT_EQ(R::GetString(clsid + "\\TypeLib", ""), "{84959B1E-3118-4ee5-82BC-6DFFE718FE24}");
    EXPECT_TRUE(R::KeyExists(clsid + "\\Programmable"));
    EXPECT_EQ(R::GetString(c.root + "\\APPID\\{8EA6D299-F688-456B-BE5E-29CA6E318440}", "DllSurrogate"), "");
    EXPECT_EQ(R::GetString(c.root + "\\APPID\\{27924470-32DF-459a-B266-355AB036DFE0}", ""), "TavioServerAccess");
    EXPECT_EQ(R::GetString(c.root + "\\APPID\\TavioServerAccess.dll", "AppID"),
              "{27924470-32DF-459a-B266-355AB036DFE0}");
    EXPECT_EQ(R::GetString(c.root + "\\TavioServerAccess.ServerAccess\\CurVer", ""),
              "TavioServerAccess.ServerAccess.4.3");
    EXPECT_EQ(R::GetString(c.root + "\\TavioServerAccess.ServerAccess.4.3\\CLSID", ""),
              "{8EA6D299-F688-456B-BE5E-29CA6E318440}");
    ASSERT_EQ(DllUnregisterServer(), Platform::S_OK);
    EXPECT_FALSE(R::KeyExists(clsid));
    EXPECT_FALSE(R::KeyExists(c.root + "\\TavioServerAccess.ServerAccess"));
    // Unregistering takes away this class's own keys and must leave the shared parent, where other
    // classes have theirs.
    EXPECT_TRUE(R::KeyExists(c.root + "\\CLSID"));
  }
  // Nothing registered: activation says so.
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstanceServerAccess(&object), Platform::REGDB_E_CLASSNOTREG);
  EXPECT_EQ(*GetIServerAccessGUID(), IID_IServerAccess);
  EXPECT_EQ(*GetIStudyTransportGUID(), IID_ISAStudyTransport);
  EXPECT_EQ(*GetICoeffProviderGUID(), IID_ISACoeffProvider);
  EXPECT_EQ(*GetIPixelDataGUID(), IID_IPixelData);
}

TEST(ServerAccessModule, TheSingletonFactoryMakesOneObjectAndRemembersAFailure) {
  // Shared with both factories below, so it is declared first and outlives them.
  Platform::ModuleLockCount locks;
  int creations = 0;
  auto* failing = new SingletonClassFactory(
      [&](Platform::IUnknown**) {
        ++creations;
        return Platform::E_OUTOFMEMORY;
      },
      locks);
  void* object = nullptr;
  EXPECT_EQ(failing->CreateInstance(nullptr, IID_IServerAccess, &object), Platform::E_OUTOFMEMORY);
  // The stored failure is returned without running the maker again, so `creations` stays at 1.
  EXPECT_EQ(failing->CreateInstance(nullptr, IID_IServerAccess, &object), Platform::E_OUTOFMEMORY);
  EXPECT_EQ(creations, 1);
  failing->Release();

  auto* factory = new SingletonClassFactory(
      [&](Platform::IUnknown** made) {
        ++creations;
        *made = new Fake<IServerAccess>();
        return Platform::S_OK;
      },
      locks);
  // This call and the next are refused before the maker runs, as the count further down confirms.
  // Any non-null outer object counts as aggregation; the factory merely serves as one.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IServerAccess, nullptr), Platform::E_POINTER);
  EXPECT_EQ(factory->CreateInstance(factory, IID_IServerAccess, &object), Platform::CLASS_E_NOAGGREGATION);
  void* first = nullptr;
  void* second = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IServerAccess, &first), Platform::S_OK);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IServerAccess, &second), Platform::S_OK);
  EXPECT_EQ(first, second);
  // Asks the existing object for an interface it lacks; that fails without making another object.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IPixelData, &object), Platform::E_NOINTERFACE);
  // One run by the failing factory and one by this one.
  EXPECT_EQ(creations, 2);
  // Each successful CreateInstance handed out its own reference, so the one object is released
  // twice.
  static_cast<IServerAccess*>(first)->Release();
  static_cast<IServerAccess*>(second)->Release();
  factory->LockServer(true);
  // The factory is alive here too but adds nothing: the count comes from LockServer alone.
  EXPECT_EQ(locks.Count(), 1);
  factory->LockServer(false);
  factory->Release();
}

TEST(ServerAccessModule, AMethodBoundaryTurnsExceptionsIntoItsFailure) {
  struct Case {
    std::function<HRESULT()> body;
    HRESULT failure;
    HRESULT expected;
    std::string logged;
  };
  // A lambda that only throws would deduce void, hence the written return types. Exceptions
  // derived from std::exception are logged with their text and others without. The text of
  // bad_alloc depends on the library, so only the prefix is compared. The last case shows that a
  // normal return, even S_FALSE, passes through unchanged.
  const Case cases[] = {
      {[]() -> HRESULT { throw std::runtime_error("disk gone"); }, Platform::E_FAIL, Platform::E_FAIL,
       "Function SAPixelData::Lossy, Line 12 - Unexpected exception: disk gone\n"},
      {[]() -> HRESULT { throw 42; }, Platform::E_FAIL, Platform::E_FAIL,
       "Function SAPixelData::Lossy, Line 12 - Unknown exception\n"},
      {[]() -> HRESULT { throw std::bad_alloc(); }, SA_E_UNEXPECTED, SA_E_UNEXPECTED, "Unexpected exception: "},
      {[]() -> HRESULT { return Platform::S_FALSE; }, Platform::E_FAIL, Platform::S_FALSE, ""},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so a message from an earlier one cannot satisfy the check.
    TestSupport::LogCapture log;
    EXPECT_EQ(ServerAccessBoundary("SAPixelData::Lossy", 12, c.body, c.failure), c.expected);
    if (c.logged.empty())
      EXPECT_EQ(log.Text(), "");
    else
      EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
}

// The module's own class factory: only for its class, and one object for
// every request.
TEST(ServerAccessModule, TheModuleGivesItsFactoryForItsClassOnly) {
  void* object = nullptr;
  // An interface id is passed where the class id belongs, so it names no class of this module.
  EXPECT_EQ(DllGetClassObject(IID_IServerAccess, Platform::IID_IClassFactory, &object),
            Platform::CLASS_E_CLASSNOTAVAILABLE);
  Platform::IClassFactory* factory = nullptr;
  ASSERT_EQ(DllGetClassObject(CLSID_ServerAccess, Platform::IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            Platform::S_OK);
  IServerAccess* first = nullptr;
  IServerAccess* second = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IServerAccess, reinterpret_cast<void**>(&first)), Platform::S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IServerAccess, reinterpret_cast<void**>(&second)), Platform::S_OK);
  EXPECT_EQ(first, second);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IPixelData, &object), Platform::E_NOINTERFACE);
  first->Release();
  second->Release();
  // Both clients' references are gone while the factory is still held, so a live factory does not
  // by itself keep the module loaded; a server lock does, as the next check shows.
  EXPECT_EQ(DllCanUnloadNow(), Platform::S_OK);
  factory->LockServer(true);
  EXPECT_EQ(DllCanUnloadNow(), Platform::S_FALSE);
  factory->LockServer(false);
  factory->Release();
}

// "EnableLogging" 0 turns the module's debug lines off; absent, they follow
// the host's choice.
TEST(ServerAccessModule, LoggingFollowsTheEnableLoggingSetting) {
  TestSupport::ScopedRegistryRoot root;
  // Switched on first, so finding it off afterwards can only be the work of the installation.
  Platform::SetDebugLogging(true);
  ASSERT_TRUE(Platform::Registry::SetDWord("HKEY_LOCAL_MACHINE\\Software\\Calpeno", "EnableLogging", 0));
  InstallServerAccessLogging();
  EXPECT_FALSE(Platform::DebugLogging());
  // The step before left logging off; it is switched on again to show that an absent setting
  // leaves the current choice alone.
  Platform::SetDebugLogging(true);
  ASSERT_TRUE(Platform::Registry::DeleteValue("HKEY_LOCAL_MACHINE\\Software\\Calpeno", "EnableLogging"));
  InstallServerAccessLogging();
  EXPECT_TRUE(Platform::DebugLogging());
}
