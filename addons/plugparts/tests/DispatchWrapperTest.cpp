/*
 * Tests the wrapper through which a plug-in calls a host's API. ExposeEndpointToPlugin makes it
 * around a receiver; each Invoke looks the member id up in a name table, logs the name before and
 * after, and forwards the call, while ids without a name are refused and member 0 passes unlogged.
 * Asking the wrapper for the receiver's own interface or its connection points hands out the
 * receiver itself, past the logging. The last test checks the name table alone, both read from an
 * object's class information and from a registered library.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addons/plugparts/CTypeInfoHolder.h"
#include "addons/plugparts/DispExSinkConnector.h"
#include "addons/plugparts/DispatchWrapper.h"
#include "addons/plugparts/tests/PluginFakes.h"

namespace {

using namespace plugtest;
using plugparts::CTypeInfoHolder;
using plugparts::DispExSinkConnectorFactory;
using plugparts::IDispExSinkConnector;

// A wrapper of the fake host's API handed to the plug-in "Demo".
class DispatchWrapperTest : public ::testing::Test {
 protected:
  // The wrapper comes back with a reference already counted for the caller, so Attach takes it
  // over without adding another. The version 1.0 and locale 0x0407 passed here matter to the tests
  // below, which show that neither changes names or calls.
  void SetUp() override {
    RegisterHostLib();
    connector = ComPtr<IDispExSinkConnector>::Attach(DispExSinkConnectorFactory::Create());
    IDispatch* made = nullptr;
    ASSERT_EQ(connector->ExposeEndpointToPlugin(&receiver, "Demo", &IID_IHostApi, &LIBID_HostLib, &made, 1, 0, 0x0407),
              S_OK);
    wrapper = ComPtr<IDispatch>::Attach(made);
    log.Clear();
  }
  void TearDown() override {
    wrapper = ComPtr<IDispatch>();
    connector = ComPtr<IDispExSinkConnector>();
    // Holds only once the wrapper is released, since the wrapper is what keeps the receiver.
    EXPECT_EQ(receiver.references, 0u);
  }

  // `args` as Invoke takes them, last argument first.
  HRESULT Call(DISPID id, std::vector<Variant> args, Variant* result = nullptr) {
    return wrapper->Invoke(id, IID_NULL, 0x0409, DISPATCH_METHOD, args, result);
  }

  const std::string tag = Tag();
  // Declared before the connector and wrapper, so that it is destroyed after them.
  FakeHost receiver{false};
  TestSupport::LogCapture log;
  ComPtr<IDispExSinkConnector> connector;
  ComPtr<IDispatch> wrapper;
};

// Member 0 skips the name table, so it needs no entry there and writes no line. The 42 is the fake
// receiver's result, handed back through the wrapper.
TEST_F(DispatchWrapperTest, MemberZeroReachesTheReceiverSilently) {
  Variant result;
  EXPECT_EQ(Call(0, {Variant("a")}, &result), S_OK);
  ASSERT_EQ(receiver.calls.size(), 1u);
  EXPECT_EQ(receiver.calls[0].id, 0);
  EXPECT_EQ(*result.Integer(), 42);
  EXPECT_EQ(log.Text(), "");
}

TEST_F(DispatchWrapperTest, KnownMemberIsForwardedUnchangedBetweenTwoLines) {
  Variant result;
  // Last argument first, so this is Zoom(2, "fit"); the receiver must get the two in the same
  // order.
  EXPECT_EQ(Call(DISPID_Zoom, {Variant("fit"), Variant(int32_t{2})}, &result), S_OK);
  ASSERT_EQ(receiver.calls.size(), 1u);
  const ScriptCall& call = receiver.calls[0];
  EXPECT_EQ(call.id, DISPID_Zoom);
  // The locale of the call (0x0409) is forwarded, not the one the wrapper was made with (0x0407).
  EXPECT_EQ(call.lcid, 0x0409u);
  EXPECT_EQ(call.flags, DISPATCH_METHOD);
  ASSERT_EQ(call.args.size(), 2u);
  ASSERT_TRUE(call.args[0].Text() && call.args[1].Integer());
  EXPECT_EQ(*call.args[0].Text(), "fit");
  EXPECT_EQ(*call.args[1].Integer(), 2);
  EXPECT_EQ(*result.Integer(), 42);
  // The first entry of a shared id names it.
  EXPECT_EQ(log.Text(), tag + "\"Demo\" plugin calling \"Zoom\" API\n" + tag +
                            "\"Demo\" plugin finished calling \"Zoom\" API\n");
}

// An id missing from the table stops at the wrapper: the receiver is not called and the caller
// gets S_FALSE. As no name was found, the quotes in the message stay empty.
TEST_F(DispatchWrapperTest, UnknownMemberIsRefusedWithOneErrorLine) {
  EXPECT_EQ(Call(55, {}), S_FALSE);
  EXPECT_TRUE(receiver.calls.empty());
  EXPECT_EQ(WithoutLineNumbers(log.Text()),
            tag + "DispatchWrapper Function DispatchWrapper::Invoke, Line N - Could not find DISPID for the function "
                  "\"\" in  lookup table for \"Demo\" plugin.\r\n");
}

TEST_F(DispatchWrapperTest, VersionsAndLocaleGivenDoNotChangeTheNamesRead) {
  // The library registered as 1.0 names member 10 "RegisteredOpen"; the
  // receiver's class calls it "OpenStudy".
  EXPECT_EQ(Call(DISPID_OpenStudy, {}), S_OK);
  // Both names exist for id 10, so the logged one tells which source was read: the receiver's
  // class, although SetUp asked for version 1.0.
  EXPECT_NE(log.Text().find("calling \"OpenStudy\" API"), std::string::npos) << log.Text();
}

// The expected pointer shows who answers. The first two rows return the receiver, each with a line
// saying that logging is bypassed; the wrapper answers the next three itself, silently, and
// refuses the rest.
TEST_F(DispatchWrapperTest, InterfaceQueries) {
  struct Case {
    const char* name;
    IID iid;
    void* expected;
    std::string line;  // "" for none
  } cases[] = {
      {"receiver's own interface", IID_IHostApi, static_cast<IDispatch*>(&receiver),
       tag + "\"Demo\" Plugin shall use IDispatch in order to use API logging\n"},
      {"connection points", IID_IConnectionPointContainer, static_cast<IConnectionPointContainer*>(&receiver),
       "\"Demo\" Plugin is directly QI for IConnectionPointContainer. API events logs are not available for this "
       "plugin\n"},
      {"wrapper's interface", plugparts::IID_IDispatchWrapper, wrapper.get(), ""},
      {"IDispatch", IID_IDispatch, wrapper.get(), ""},
      {"IUnknown", IID_IUnknown, wrapper.get(), ""},
      {"anything else", IID_IProvideClassInfo, nullptr, ""},
  };
  for (const Case& c : cases) {
    log.Clear();
    // Starts as a non-null value so that the refused row proves the out pointer is set to null.
    void* answer = reinterpret_cast<void*>(1);
    const HRESULT asked = wrapper->QueryInterface(c.iid, &answer);
    EXPECT_EQ(asked, c.expected ? S_OK : E_NOINTERFACE) << c.name;
    EXPECT_EQ(answer, c.expected) << c.name;
    EXPECT_EQ(log.Text(), c.line) << c.name;
    // A successful query adds a reference. Keeping one, on the receiver or on the wrapper that
    // holds it, would make the count check in TearDown fail.
    if (SUCCEEDED(asked)) static_cast<IUnknown*>(static_cast<IDispatch*>(answer))->Release();
  }
}

// The count does not change when the connector goes, so the reference belongs to the wrapper
// alone, and the wrapper goes on forwarding calls without its connector.
TEST_F(DispatchWrapperTest, WrapperKeepsTheReceiverAliveAndLetsItGoAtTheEnd) {
  EXPECT_GT(receiver.references, 0u) << "the wrapper holds the receiver";
  const uint32_t held = receiver.references;
  connector = ComPtr<IDispExSinkConnector>();
  EXPECT_EQ(receiver.references, held);
  EXPECT_EQ(Call(DISPID_OpenStudy, {}), S_OK);
}

// Each row leaves out one required argument. The out pointer must stay null and no reference to
// the receiver may remain.
TEST(DispatchWrapper, ExposeRefusesMissingArgumentsWithOneLine) {
  RegisterHostLib();
  FakeHost receiver(false);
  const std::string tag = Tag();
  ComPtr<IDispExSinkConnector> connector = ComPtr<IDispExSinkConnector>::Attach(DispExSinkConnectorFactory::Create());
  struct Case {
    IDispatch* receiver;
    std::string name;
    const IID* iid;
    const GUID* library;
  } cases[] = {
      {nullptr, "Demo", &IID_IHostApi, &LIBID_HostLib},
      {&receiver, "", &IID_IHostApi, &LIBID_HostLib},
      {&receiver, "Demo", nullptr, &LIBID_HostLib},
      {&receiver, "Demo", &IID_IHostApi, nullptr},
  };
  for (const Case& c : cases) {
    TestSupport::LogCapture log;
    IDispatch* wrapper = nullptr;
    EXPECT_EQ(connector->ExposeEndpointToPlugin(c.receiver, c.name, c.iid, c.library, &wrapper, 1, 0, 0),
              E_INVALIDARG);
    EXPECT_EQ(wrapper, nullptr);
    EXPECT_EQ(WithoutLineNumbers(log.Text()),
              tag + "NOT_EXPOSED invalid params [DispExSinkConnector::ExposeEndpointToPlugin - line N]\r\n");
  }
  EXPECT_EQ(receiver.references, 0u);
}

// A receiver whose IUnknown cannot be had: the wrapper cannot read names.
class FacelessReceiver : public FakeHost {
 public:
  FacelessReceiver() : FakeHost(false) {}
  // Refuses IUnknown only; other interfaces are answered as by the plain fake, so the failure
  // comes from that one query.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    return FakeHost::QueryInterface(iid, object);
  }
};

TEST(DispatchWrapper, AWrapperThatCannotBeInitialisedIsLetGo) {
  FacelessReceiver receiver;
  const std::string tag = Tag();
  TestSupport::LogCapture log;
  ComPtr<IDispExSinkConnector> connector = ComPtr<IDispExSinkConnector>::Attach(DispExSinkConnectorFactory::Create());
  IDispatch* wrapper = nullptr;
  // The answer is S_FALSE, which SUCCEEDED() accepts, so a caller has to look at the returned
  // pointer, null here, to know that no wrapper was made.
  EXPECT_EQ(connector->ExposeEndpointToPlugin(&receiver, "Demo", &IID_IHostApi, &LIBID_HostLib, &wrapper, 1, 0, 0),
            S_FALSE);
  EXPECT_EQ(wrapper, nullptr);
  EXPECT_EQ(WithoutLineNumbers(log.Text()),
            tag + "Could not Initialize for DispatchWrapper [DispExSinkConnector::ExposeEndpointToPlugin - line N]\r\n");
  EXPECT_EQ(receiver.references, 0u) << "nothing keeps the receiver";
}

// Missing class information does not stop the wrapper from being made; only the log shows the
// failed load (0x80004002, E_NOINTERFACE). The name table stays empty, so OpenStudy is refused
// while member 0 still passes, which makes the single recorded call.
TEST(DispatchWrapper, AReceiverWithoutClassInformationHasEveryNamedCallRefused) {
  FakeHost receiver(false, false);
  const std::string tag = Tag();
  TestSupport::LogCapture log;
  ComPtr<IDispExSinkConnector> connector = ComPtr<IDispExSinkConnector>::Attach(DispExSinkConnectorFactory::Create());
  IDispatch* made = nullptr;
  EXPECT_EQ(connector->ExposeEndpointToPlugin(&receiver, "Demo", &IID_IHostApi, &LIBID_HostLib, &made, 1, 0, 0), S_OK);
  ComPtr<IDispatch> wrapper = ComPtr<IDispatch>::Attach(made);
  EXPECT_EQ(WithoutLineNumbers(log.Text()),
            tag + "CTypeInfoHolder - Function: CTypeInfoHolder::CTypeInfoHolder, Line: N - LoadFunctionNames() failed "
                  "with HR = 0x80004002\n");
  std::vector<Variant> none;
  EXPECT_EQ(wrapper->Invoke(DISPID_OpenStudy, IID_NULL, 0, DISPATCH_METHOD, none, nullptr), S_FALSE);
  EXPECT_EQ(wrapper->Invoke(0, IID_NULL, 0, DISPATCH_METHOD, none, nullptr), S_OK);
  EXPECT_EQ(receiver.calls.size(), 1u);
}

// Where the holder reads its names from, and which entries it keeps.
TEST(TypeInfoHolder, ReadsClassInformationOrTheRegisteredLibrary) {
  RegisterHostLib();
  FakeHost host;
  struct Case {
    const char* name;
    uint16_t major, minor;
    IUnknown* object;
    IID iid;
    HRESULT status;
    const char* nameOf10;  // null: none
  } cases[] = {
      {"class information", 0xFFFF, 0xFFFF, static_cast<IDispatch*>(&host), IID_IHostApi, S_OK, "OpenStudy"},
      {"registered 1.0", 1, 0, static_cast<IDispatch*>(&host), IID_IHostApi, S_OK, "RegisteredOpen"},
      {"no object: registered", 0xFFFF, 0xFFFF, nullptr, IID_IHostApi, TYPE_E_LIBNOTREGISTERED, nullptr},
      {"later minor", 1, 1, nullptr, IID_IHostApi, TYPE_E_LIBNOTREGISTERED, nullptr},
      {"other major", 2, 0, nullptr, IID_IHostApi, TYPE_E_LIBNOTREGISTERED, nullptr},
      {"interface not in library", 1, 0, nullptr, IID_IDispatch, TYPE_E_ELEMENTNOTFOUND, nullptr},
      {"class describes another interface", 0xFFFF, 0xFFFF, static_cast<IDispatch*>(&host), DIID_HostEvents,
       TYPE_E_ELEMENTNOTFOUND, nullptr},
  };
  // Takes in the lines logged by the holders that fail to load; their text is not checked here.
  TestSupport::LogCapture quiet;
  for (const Case& c : cases) {
    CTypeInfoHolder holder(&LIBID_HostLib, c.major, &c.iid, c.minor, 0x0409, c.object);
    EXPECT_EQ(holder.Status(), c.status) << c.name;
    // Lookup is asked after failed loads too: it must answer null, not a leftover name.
    const std::string* name = holder.Lookup(DISPID_OpenStudy);
    if (c.nameOf10) {
      ASSERT_NE(name, nullptr) << c.name;
      EXPECT_EQ(*name, c.nameOf10) << c.name;
    } else {
      EXPECT_EQ(name, nullptr) << c.name;
    }
  }
  // The holders made in the loop are gone by now and must have given back any reference to the
  // host.
  EXPECT_EQ(host.references, 0u);

  CTypeInfoHolder events(&LIBID_HostLib, 1, &DIID_HostEvents, 0, 0, nullptr);
  // The two kept are Ready and Closed; looking up the unnamed id gives null, as for an id that
  // does not exist.
  EXPECT_EQ(events.Count(), 2u) << "the member without a name is left out";
  EXPECT_EQ(events.Lookup(DISPID_Unnamed), nullptr);
  EXPECT_EQ(*events.Lookup(DISPID_Closed), "Closed");
}

}  // namespace
