/*
 * Tests how a connector carries a plug-in host's events to a script. A fake host fires an event by
 * id; the connection turns the id into a name, puts the prefix before it, looks that member up in
 * the script and calls it, and both the answer and the log text are checked. Other tests cover
 * putting named objects into the script, refused arguments, connections that can only partly be
 * made, and the module's class factory. Script and connector hold each other, so a test must make
 * the script forget what it holds before the reference counts can fall to zero.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "addons/plugparts/DispExSinkConnector.h"
#include "addons/plugparts/PlugpartsModule.h"
#include "addons/plugparts/tests/PluginFakes.h"
#include "platform/LocalObjects.h"

namespace {

using namespace plugtest;
using plugparts::DispExSinkConnectorFactory;
using plugparts::IDispExSinkConnector;
using plugparts::kConnectorMemberName;

// One connector with its script set and the host's events wired with the
// prefix "Viewer" for the plug-in "Demo".
class ConnectorTest : public ::testing::Test {
 protected:
  // SetScriptDispatch comes first and already puts the connector into the script, so the recorded
  // calls and lookups are cleared at the end, as is the log; a test then sees only what it causes
  // itself. The member "ViewerReady" is the prefix "Viewer" plus the event name "Ready", and 500
  // is the id the script answers for it.
  void SetUp() override {
    RegisterHostLib();
    connector = ComPtr<IDispExSinkConnector>::Attach(DispExSinkConnectorFactory::Create());
    ASSERT_TRUE(connector);
    ASSERT_EQ(connector->SetScriptDispatch(&script), S_OK);
    ASSERT_EQ(connector->ConnectObject(static_cast<IDispatch*>(&host), "Viewer", &DIID_HostEvents, &LIBID_HostLib, "Demo", 1, 0, 0x0409),
              S_OK);
    ASSERT_EQ(host.sinks.Connections().size(), 1u);
    script.members["ViewerReady"] = 500;
    script.calls.clear();
    script.lookups.clear();
    log.Clear();
  }

  // What the script holds of the connector (its member, the recorded put)
  // goes before the connector itself.
  void TearDown() override {
    script.Forget();
    connector = ComPtr<IDispExSinkConnector>();
    // Both counts are read after the connector is gone: letting it go must end the connection at
    // the host's sink list and give back each reference taken on the host.
    EXPECT_EQ(host.references, 0u);
    EXPECT_EQ(host.sinks.Connections().size(), 0u);
  }

  const std::string tag = Tag();
  // Members are destroyed in reverse order, so the connector must stay declared after the script,
  // host and log that it uses.
  FakeScript script;
  FakeHost host;
  TestSupport::LogCapture log;
  ComPtr<IDispExSinkConnector> connector;
};

// Traces one event through: DISPID_Ready becomes "Ready", then "ViewerReady", which the script
// resolves to 500, and 500 is the id called. The list given to Fire is in reading order, so
// "study-7", 3 arrives as args[0] = 3 and args[1] = "study-7".
TEST_F(ConnectorTest, EventCallsThePrefixedHandlerWithTheHostsArgumentsUnchanged) {
  std::vector<Variant> passed;
  EXPECT_EQ(host.Fire(DISPID_Ready, {Variant("study-7"), Variant(int32_t{3})}, &passed), std::vector<HRESULT>{S_OK});

  ASSERT_EQ(script.lookups.back(), (std::pair<std::string, uint32_t>{"ViewerReady", fdexNameCaseSensitive}));
  ASSERT_EQ(script.calls.size(), 1u);
  const ScriptCall& call = script.calls[0];
  EXPECT_EQ(call.id, 500);
  EXPECT_EQ(call.lcid, 0x0409u);
  EXPECT_EQ(call.flags, DISPATCH_METHOD);
  ASSERT_EQ(call.args.size(), 2u);  // last argument first, as the host passed them
  EXPECT_EQ(*call.args[0].Integer(), 3);
  EXPECT_EQ(*call.args[1].Text(), "study-7");
  EXPECT_EQ(log.Text(), tag + "Firing event \"ViewerReady\" for \"Demo\" plugin.\n" + tag +
                            "Finished calling event \"ViewerReady\" for \"Demo\" plugin.\n");
}

// The script has no member "ViewerClosed", so the lookup finds nothing and no call follows.
// S_FALSE tells the host that nobody handled the event.
TEST_F(ConnectorTest, UnhandledEventAnswersSFalseWithOneNotHandledLine) {
  EXPECT_EQ(host.Fire(DISPID_Closed, {}), std::vector<HRESULT>{S_FALSE});
  EXPECT_TRUE(script.calls.empty());
  EXPECT_EQ(log.Text(), tag + "Firing event \"ViewerClosed\" for \"Demo\" plugin.\n" + tag +
                            "Event \"ViewerClosed\" is not handled in the plugin \"Demo\".\n");
}

TEST_F(ConnectorTest, InfoLinesStayOffWhileDebugLoggingIsOff) {
  // The setting outlives the test, so the earlier value is kept and put back. The checks in
  // between are EXPECT, not ASSERT, since an early return would skip the restore.
  const bool before = SetDebugLogging(false);
  EXPECT_EQ(host.Fire(DISPID_Ready, {}), std::vector<HRESULT>{S_OK});
  EXPECT_EQ(host.Fire(DISPID_Closed, {}), std::vector<HRESULT>{S_FALSE});
  SetDebugLogging(before);
  EXPECT_EQ(log.Text(), "");
}

TEST_F(ConnectorTest, EventsWithoutANameAreRefusedWithAnErrorLine) {
  // DISPID_Unnamed stands in the library without a name and 999 has no entry to be found; both end
  // at the same failed table lookup, before the script is asked for anything.
  for (DISPID id : {DISPID_Unnamed, DISPID{999}}) {
    log.Clear();
    EXPECT_EQ(host.Fire(id, {}), std::vector<HRESULT>{S_FALSE}) << id;
    // The logged source line number is replaced by N before comparing, so edits that shift lines
    // in the implementation do not break the expected text.
    EXPECT_EQ(WithoutLineNumbers(log.Text()),
              tag + "ConnectedObject Function ConnectedObject::Invoke, Line N - Could not find DISPID for the API "
                    "event in lookup table for \"Demo\" plugin.\r\n");
  }
  EXPECT_TRUE(script.calls.empty());
}

// How the handler's lookup or call ends, and what the host sees of it.
struct HandlerCase {
  const char* name;
  HRESULT lookupAnswer;  // S_OK: the handler is found
  HRESULT callAnswer;
  const char* thrown;  // "": nothing; "?": not a standard exception
  // What Fire returns for the sink. A failed call passes its own code on, while a failed lookup or
  // an exception becomes S_FALSE.
  HRESULT expected;
  // Whether the host's MessageBox member must have been called once; if false, the host must have
  // received no call at all.
  bool messageBox;
  std::vector<std::string> lines;  // after the tag, in order; "%" is the not-responding text
};

class HandlerOutcome : public ConnectorTest, public ::testing::WithParamInterface<HandlerCase> {};

// Runs one row: the fake script is set to fail at the lookup, fail at the call or throw, then a
// single event is fired, and the host's answer, the calls the host received and the log are
// compared with the row.
TEST_P(HandlerOutcome, AnswerLogAndNotRespondingReport) {
  const HandlerCase& c = GetParam();
  // Only a failing lookup is overridden; for S_OK the member 500 from SetUp answers.
  if (c.lookupAnswer != S_OK) script.lookupAnswers["ViewerReady"] = c.lookupAnswer;
  script.callAnswer = c.callAnswer;
  if (std::string(c.thrown) == "?") {
    // An int is not derived from std::exception, so it passes a handler for standard exceptions
    // and needs the catch-all one, which logs a different text.
    script.onCall = [] { throw 7; };
  } else if (*c.thrown) {
    const std::string what = c.thrown;
    script.onCall = [what] { throw std::runtime_error(what); };
  }

  EXPECT_EQ(host.Fire(DISPID_Ready, {Variant("x")}), std::vector<HRESULT>{c.expected});

  // The report is a call back into the host object, with arguments last first: args[1] is the 0
  // and args[0] the text.
  if (c.messageBox) {
    ASSERT_EQ(host.calls.size(), 1u);
    const ScriptCall& box = host.calls[0];
    EXPECT_EQ(box.id, DISPID_MessageBox);
    EXPECT_EQ(box.flags, DISPATCH_METHOD);
    ASSERT_EQ(box.args.size(), 2u);  // MessageBox(0, text)
    EXPECT_EQ(*box.args[1].Integer(), 0);
    EXPECT_EQ(*box.args[0].Text(), "Plugin is not responding: Demo");
  } else {
    EXPECT_TRUE(host.calls.empty());
  }
  std::string expected;
  for (const std::string& line : c.lines) {
    // The not-responding line is logged without the tag that starts the other lines, hence the
    // separate branch.
    expected += line == "%" ? "Plugin is not responding: Demo\n" : tag + line;
  }
  EXPECT_EQ(WithoutLineNumbers(log.Text()), expected);
}

// RPC_E_CALL_CANCELED (0x80010002) brings the not-responding report whether lookup or call returns
// it. Other failures bring no report, and a lookup that fails with another code than an unknown
// name leaves just the "Firing" line, without "is not handled".
INSTANTIATE_TEST_SUITE_P(
    Cases, HandlerOutcome,
    ::testing::Values(
        HandlerCase{"LookupCancelled", RPC_E_CALL_CANCELED, S_OK, "", S_FALSE, true,
                    {"Firing event \"ViewerReady\" for \"Demo\" plugin.\n", "%"}},
        HandlerCase{"CallCancelled", S_OK, RPC_E_CALL_CANCELED, "", RPC_E_CALL_CANCELED, true,
                    {"Firing event \"ViewerReady\" for \"Demo\" plugin.\n",
                     "FAILED Calling event \"ViewerReady\" for \"Demo\" plugin with HR =  0x80010002\n", "%"}},
        HandlerCase{"CallFails", S_OK, E_FAIL, "", E_FAIL, false,
                    {"Firing event \"ViewerReady\" for \"Demo\" plugin.\n",
                     "FAILED Calling event \"ViewerReady\" for \"Demo\" plugin with HR =  0x80004005\n"}},
        HandlerCase{"LookupFails", E_OUTOFMEMORY, S_OK, "", S_FALSE, false,
                    {"Firing event \"ViewerReady\" for \"Demo\" plugin.\n"}},
        HandlerCase{"HandlerThrows", S_OK, S_OK, "script died", S_FALSE, false,
                    {"Firing event \"ViewerReady\" for \"Demo\" plugin.\n",
                     "ConnectedObject Function ConnectedObject::Invoke, Line N -Exception \"script died\" caught while "
                     "calling event \"ViewerReady\" for \"Demo\" plugin.\n"}},
        HandlerCase{"HandlerThrowsNonStandard", S_OK, S_OK, "?", S_FALSE, false,
                    {"Firing event \"ViewerReady\" for \"Demo\" plugin.\n",
                     "ConnectedObject: Function ConnectedObject::Invoke, Line N - Unknown Exception caught.\n"}}),
    [](const ::testing::TestParamInfo<HandlerCase>& param) { return std::string(param.param.name); });

// Replacing the script must delete the connector's member from the old one, drop the reference to
// it and put the member into the new one, while the host's connection stays as it is.
TEST_F(ConnectorTest, SetScriptDispatchTwiceMovesTheConnectorsMember) {
  IDispExSinkConnector* self = connector.get();
  EXPECT_EQ(script.ValueOf(kConnectorMemberName).Object(), static_cast<IDispatch*>(self));

  FakeScript second;
  EXPECT_EQ(connector->SetScriptDispatch(&second), S_OK);

  EXPECT_EQ(script.deletions,
            (std::vector<std::pair<std::string, uint32_t>>{{kConnectorMemberName, fdexNameCaseSensitive}}));
  EXPECT_TRUE(script.ValueOf(kConnectorMemberName).IsEmpty());
  EXPECT_EQ(script.references, 0u) << "the first script is let go";
  EXPECT_EQ(second.ValueOf(kConnectorMemberName).Object(), static_cast<IDispatch*>(self));
  // The only call so far is the property put of the connector itself, so the event fired further
  // down is calls[1].
  ASSERT_EQ(second.calls.size(), 1u);
  EXPECT_EQ(second.calls[0].flags, DISPATCH_PROPERTYPUT);
  EXPECT_EQ(second.calls[0].lcid, LOCALE_USER_DEFAULT);
  EXPECT_EQ(second.lookups[0], (std::pair<std::string, uint32_t>{kConnectorMemberName,
                                                                 fdexNameCaseSensitive | fdexNameEnsure}));

  // Events now reach the second script.
  second.members["ViewerReady"] = 9;
  EXPECT_EQ(host.Fire(DISPID_Ready, {}), std::vector<HRESULT>{S_OK});
  ASSERT_EQ(second.calls.size(), 2u);
  EXPECT_EQ(second.calls[1].id, 9);
  // `second` is a local and ends before TearDown runs, so the connector, which still refers to it,
  // must be released here; TearDown then finds an empty pointer.
  second.Forget();
  connector = ComPtr<IDispExSinkConnector>();
  EXPECT_EQ(second.references, 0u);
}

// Covers a successful assignment, an empty name, a null object and a failing lookup, whose code is
// returned as it is. Each refusal logs exactly one line.
TEST_F(ConnectorTest, AddNamedObjectAssignsTheObjectOrRefuses) {
  FakeHost api(false);
  EXPECT_EQ(connector->AddNamedObject("Viewer", &api), S_OK);
  EXPECT_EQ(script.ValueOf("Viewer").Object(), static_cast<IDispatch*>(&api));

  struct Case {
    std::string name;
    IDispatch* object;
    HRESULT lookupAnswer;
    HRESULT expected;
    std::string line;
  } cases[] = {
      {"", &api, S_OK, E_INVALIDARG, "Invalid arguments to the function\n"},
      {"Other", nullptr, S_OK, E_INVALIDARG, "Invalid arguments to the function\n"},
      {"Broken", &api, E_FAIL, E_FAIL, "GetDispID() failed with HR = 0x80004005\n"},
  };
  for (const Case& c : cases) {
    log.Clear();
    if (c.lookupAnswer != S_OK) script.lookupAnswers[c.name] = c.lookupAnswer;
    EXPECT_EQ(connector->AddNamedObject(c.name, c.object), c.expected) << c.name;
    EXPECT_EQ(WithoutLineNumbers(log.Text()),
              tag + "DispExSinkConnector - Function: DispExSinkConnector::AddNamedObject, Line: N - " + c.line);
  }

  // Member 0 (the script's default) is found but not assigned.
  script.members["Default"] = 0;
  // The assignments above have already recorded calls, so the check compares with this count
  // instead of expecting zero.
  const size_t callsBefore = script.calls.size();
  EXPECT_EQ(connector->AddNamedObject("Default", &api), S_OK);
  EXPECT_EQ(script.calls.size(), callsBefore);

  // The script's member and the recorded put both refer to `api`, a local, and must be dropped
  // before it goes.
  script.Forget();
  EXPECT_EQ(api.references, 0u);
}

TEST_F(ConnectorTest, WithoutAScriptObjectNothingIsDeliveredOrAssigned) {
  FakeHost api(false);
  // Null is answered with E_FAIL but still takes effect: the old script loses the member and its
  // reference, and the connector is left without a script.
  EXPECT_EQ(connector->SetScriptDispatch(nullptr), E_FAIL);
  EXPECT_EQ(script.deletions.size(), 1u);
  EXPECT_EQ(script.references, 0u);
  const size_t callsBefore = script.calls.size();
  EXPECT_EQ(connector->AddNamedObject("Viewer", &api), E_FAIL);
  EXPECT_EQ(host.Fire(DISPID_Ready, {}), std::vector<HRESULT>{S_FALSE});
  EXPECT_EQ(script.calls.size(), callsBefore);
  EXPECT_EQ(log.Text(), "");
}

// Each row leaves out one required argument and has the others valid, so each check is tested
// alone. A refused call must keep no reference to the host.
TEST(Connector, ConnectObjectRefusesMissingArgumentsWithOneLine) {
  FakeHost host;
  const std::string tag = Tag();
  ComPtr<IDispExSinkConnector> connector = ComPtr<IDispExSinkConnector>::Attach(DispExSinkConnectorFactory::Create());
  struct Case {
    IUnknown* host;
    std::string prefix;
    const IID* events;
    const GUID* library;
  } cases[] = {
      {nullptr, "Viewer", &DIID_HostEvents, &LIBID_HostLib},
      {static_cast<IDispatch*>(&host), "", &DIID_HostEvents, &LIBID_HostLib},
      {static_cast<IDispatch*>(&host), "Viewer", nullptr, &LIBID_HostLib},
      {static_cast<IDispatch*>(&host), "Viewer", &DIID_HostEvents, nullptr},
  };
  for (const Case& c : cases) {
    TestSupport::LogCapture log;
    EXPECT_EQ(connector->ConnectObject(c.host, c.prefix, c.events, c.library, "Demo", 1, 0, 0), E_INVALIDARG);
    EXPECT_EQ(WithoutLineNumbers(log.Text()),
              tag + "NOT_CONNECTED recevied invalid arguments [DispExSinkConnector::ConnectObject - line N]\r\n");
  }
  EXPECT_EQ(host.references, 0u);
}

// Failing to subscribe does not fail ConnectObject: the answer is S_OK and only the log shows
// 0x80040200 (CONNECT_E_NOCONNECTION).
TEST(Connector, AHostWithoutTheEventInterfaceIsConnectedAnywayAndLogged) {
  RegisterHostLib();
  FakeHost host(false);
  const std::string tag = Tag();
  TestSupport::LogCapture log;
  ComPtr<IDispExSinkConnector> connector = ComPtr<IDispExSinkConnector>::Attach(DispExSinkConnectorFactory::Create());
  EXPECT_EQ(connector->ConnectObject(static_cast<IDispatch*>(&host), "Viewer", &DIID_HostEvents, &LIBID_HostLib, "Demo", 1, 0, 0), S_OK);
  EXPECT_EQ(WithoutLineNumbers(log.Text()),
            tag + "ConnectedObject Function ConnectedObject::Advise, Line N - AtlAdvise failed for \"Demo\" with HR = "
                  "0x80040200 plugin.\r\n");

  log.Clear();
  // Releasing the connector shuts down a connection that never subscribed, which is logged as
  // already shut down; the host's reference must be given back all the same.
  connector = ComPtr<IDispExSinkConnector>();
  EXPECT_EQ(WithoutLineNumbers(log.Text()),
            tag + "shutdown called on object already shutdown [ConnectedObject::Shutdown - line N]\r\n");
  EXPECT_EQ(host.references, 0u) << "the host object is let go with the connection";
}

// With a library id that is not registered the name table cannot be loaded (0x8002801D,
// TYPE_E_LIBNOTREGISTERED), yet the subscription is made and shows up in the host's sink list.
TEST(Connector, AnEventInterfaceWithoutNamesStillConnects) {
  FakeHost host;
  const std::string tag = Tag();
  TestSupport::LogCapture log;
  constexpr GUID unregistered = {0x0BADF00D, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  ComPtr<IDispExSinkConnector> connector = ComPtr<IDispExSinkConnector>::Attach(DispExSinkConnectorFactory::Create());
  EXPECT_EQ(connector->ConnectObject(static_cast<IDispatch*>(&host), "Viewer", &DIID_HostEvents, &unregistered, "Demo", 1, 0, 0), S_OK);
  EXPECT_EQ(WithoutLineNumbers(log.Text()),
            tag + "CTypeInfoHolder - Function: CTypeInfoHolder::CTypeInfoHolder, Line: N - LoadFunctionNames() "
                  "failed with HR = 0x8002801D\n");
  EXPECT_EQ(host.sinks.Connections().size(), 1u);
  connector = ComPtr<IDispExSinkConnector>();
  EXPECT_EQ(host.references, 0u);
}

TEST(Connector, ScriptCanReachTheConnectorByName) {
  FakeScript script;
  FakeHost api(false);
  ComPtr<IDispExSinkConnector> connector = ComPtr<IDispExSinkConnector>::Attach(DispExSinkConnectorFactory::Create());
  ASSERT_EQ(connector->SetScriptDispatch(&script), S_OK);
  // A plain pointer without a reference of its own; `connector` keeps the object alive while it is
  // used.
  IDispatch* self = script.ValueOf(kConnectorMemberName).Object();
  ASSERT_NE(self, nullptr);

  DISPID add = 0;
  // The lower-case spelling shows that the connector matches its method names without regard to
  // case.
  ASSERT_EQ(self->GetIDsOfNames("addnamedobject", &add), S_OK);
  // Arguments go last first, so this is AddNamedObject("Api", api).
  std::vector<Variant> args{Variant(static_cast<IDispatch*>(&api)), Variant("Api")};
  EXPECT_EQ(self->Invoke(add, IID_NULL, 0, DISPATCH_METHOD, args, nullptr), S_OK);
  EXPECT_EQ(script.ValueOf("Api").Object(), static_cast<IDispatch*>(&api));

  DISPID connect = 0;
  ASSERT_EQ(self->GetIDsOfNames("ConnectObject", &connect), S_OK);
  std::vector<Variant> none;
  EXPECT_EQ(self->Invoke(connect, IID_NULL, 0, DISPATCH_METHOD, none, nullptr), DISP_E_TYPEMISMATCH);
  // The Variant in `args` holds `api` too, so it is cleared along with the script's copies before
  // the counts are checked.
  args.clear();
  script.Forget();
  connector = ComPtr<IDispExSinkConnector>();
  EXPECT_EQ(api.references, 0u);
  EXPECT_EQ(script.references, 0u);
}

// Checks which classes the module makes and when it may be unloaded. The unload answer covers the
// whole process, so the S_OK near the end also needs earlier tests to have released their
// connectors.
TEST(Module, ClassFactoryMakesConnectorsAndNoBareConnections) {
  FakeHost outer(false);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(DllGetClassObject(plugparts::CLSID_DispExSinkConnector, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory)),
            S_OK);
  void* made = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, plugparts::IID_IDispExSinkConnector, &made), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a connector lives";
  static_cast<IDispExSinkConnector*>(made)->Release();
  EXPECT_EQ(factory->CreateInstance(static_cast<IDispatch*>(&outer), IID_IUnknown, &made), CLASS_E_NOAGGREGATION);
  factory->Release();

  ASSERT_EQ(DllGetClassObject(plugparts::CLSID_ConnectedObject, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  // The ConnectedObject class has a factory, but creating from it is refused for each interface
  // tried, its own included, and the out pointer is null afterwards.
  for (const IID& iid : {IID_IUnknown, IID_IDispatch, plugparts::IID_IConnectedObject}) {
    EXPECT_EQ(factory->CreateInstance(nullptr, iid, &made), E_NOINTERFACE);
    EXPECT_EQ(made, nullptr);
  }
  EXPECT_EQ(factory->LockServer(true), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  EXPECT_EQ(factory->LockServer(false), S_OK);
  factory->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  // A DispatchWrapper has a class id but no factory; wrappers come from the connector's
  // ExposeEndpointToPlugin.
  EXPECT_EQ(DllGetClassObject(plugparts::CLSID_DispatchWrapper, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            CLASS_E_CLASSNOTAVAILABLE);
}

}  // namespace
