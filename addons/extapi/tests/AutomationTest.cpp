/*
 * Drives the scripting objects that a browser page gets from the extended factory, through the
 * same COM-style interfaces a script would use. The fixture builds a factory over a fake host
 * adaptor and a recording page, takes a launch object from it and connects sinks to that object's
 * connection point. Events are then fired through the process-wide ApplicationLaunch instance and
 * read back from the sinks. Reference counts, module locks and weak pointers show what each
 * release ends, so the order in which a test drops its pointers is part of what it checks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "addons/extapi/ApplicationLaunch.h"
#include "addons/extapi/DelegateAction.h"
#include "addons/extapi/ExtapiModule.h"
#include "addons/extapi/ExtendedFactory.h"
#include "addons/extapi/tests/FakeHost.h"

namespace {

using namespace Platform;
using extapi::IApplicationLaunch;
using extapi::IExtendedFactory;

// Takes the script objects the factory offers to a page. The library id and version numbers are
// checked inside the callback, so they hold for each test whose factory has this page; the values
// that differ between tests go into `calls` for the test to compare.
class FakePage : public BrowserPage {
 public:
  bool AddScriptObject(IDispatch* object, const std::string& apiName, const GUID& eventInterface,
                       const GUID& libraryID, int majorVersion, int minorVersion) override {
    calls.push_back({object, apiName, eventInterface});
    EXPECT_EQ(libraryID, extapi::LIBID_extapiLib);
    EXPECT_EQ(majorVersion, 0xFFFF);
    EXPECT_EQ(minorVersion, 0xFFFF);
    // A false answer makes CreateInstance report 1000 and hand back no object, as the PageRefuses
    // row expects.
    return accept;
  }
  struct Call {
    // Borrowed: no reference is taken, so the pointer may dangle once the test releases the
    // object. Compare it at most, do not call through it.
    IDispatch* object;
    std::string apiName;
    GUID events;
  };
  std::vector<Call> calls;
  bool accept = true;
};

// A script's event handler: answers the event interface (unless told not
// to) and records every call with its arguments in written order.
class RecordingSink : public IDispatch {
 public:
  // With `false` the sink still answers IUnknown and IDispatch but not the event interface, which
  // is the one difference that makes Advise refuse it.
  explicit RecordingSink(bool answersEvents = true) : answersEvents_(answersEvents) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || (answersEvents_ && iid == extapi::DIID__IApplicationLaunchEvents)) {
      *object = static_cast<IDispatch*>(this);
      // The reference handed out is counted, so that a later Release by the holder brings
      // `references` back to where it was.
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++references; }
  uint32_t Release() override { return --references; }  // lives on the test's stack
  HRESULT GetIDsOfNames(const std::string&, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, REFIID, uint32_t, uint16_t flags, std::vector<Variant>& args, Variant*) override {
    EXPECT_EQ(flags, DISPATCH_METHOD);
    std::vector<std::string> written;
    // Invoke receives its arguments last one first, so walking from the back restores the written
    // order: for ("a", "t", "x") the vector holds x, t, a. An argument that is not text is
    // recorded as "?".
    for (auto arg = args.rbegin(); arg != args.rend(); ++arg) written.push_back(arg->Text() ? *arg->Text() : "?");
    calls.push_back({id, written});
    return E_FAIL;  // ignored by the caller
  }
  struct Call {
    DISPID id;
    std::vector<std::string> arguments;
  };
  std::vector<Call> calls;
  // Starts at 1 for the test's own hold. A count of 1 therefore means that no connection point
  // holds the sink any more.
  uint32_t references = 1;

 private:
  bool answersEvents_;
};

// Owns the adaptor and the page, which as fixture members outlive the pointers local to a test
// body.
class AutomationTest : public testing::Test {
 protected:
  // Both singletons are process-wide and would carry state into the next test. The body's local
  // pointers are already released when this runs.
  void TearDown() override {
    ApplicationLaunch::DestroyInstance();
    DelegateAction::DestroyInstance();
  }

  // Returns the factory with exactly one reference. CreateFactory's reference is taken over by
  // `held`, QueryInterface adds a second for the returned pointer, and `held` drops the first on
  // the way out. A null page is allowed. The checks are EXPECT because gtest's ASSERT needs a
  // function that returns void.
  ComPtr<IExtendedFactory> MakeFactory(BrowserPage* withPage) {
    IDispatch* dispatch = nullptr;
    EXPECT_EQ(extapi::CreateFactory(adaptor, withPage, &dispatch), S_OK);
    auto held = ComPtr<IDispatch>::Attach(dispatch);
    void* factory = nullptr;
    EXPECT_EQ(held->QueryInterface(extapi::IID_IExtendedFactory, &factory), S_OK);
    return ComPtr<IExtendedFactory>::Attach(static_cast<IExtendedFactory*>(factory));
  }

  // Asks the factory by name, as a page would, then changes the IDispatch it gets for the typed
  // interface with the same passing on of references as MakeFactory.
  ComPtr<IApplicationLaunch> MakeLaunch(IExtendedFactory& factory) {
    IDispatch* object = nullptr;
    EXPECT_EQ(factory.CreateInstance("TavioExtAppLaunch", "", &object), S_OK);
    auto held = ComPtr<IDispatch>::Attach(object);
    void* launch = nullptr;
    EXPECT_EQ(held->QueryInterface(extapi::IID_IApplicationLaunch, &launch), S_OK);
    return ComPtr<IApplicationLaunch>::Attach(static_cast<IApplicationLaunch*>(launch));
  }

  // The returned connection point carries a reference of its own. A test that wants to see the
  // launch object go must therefore drop a stored point as well as the launch pointer.
  static ComPtr<IConnectionPoint> EventsOf(IApplicationLaunch& launch) {
    void* container = nullptr;
    EXPECT_EQ(launch.QueryInterface(IID_IConnectionPointContainer, &container), S_OK);
    auto held = ComPtr<IConnectionPointContainer>::Attach(static_cast<IConnectionPointContainer*>(container));
    IConnectionPoint* point = nullptr;
    EXPECT_EQ(held->FindConnectionPoint(extapi::DIID__IApplicationLaunchEvents, &point), S_OK);
    return ComPtr<IConnectionPoint>::Attach(point);
  }

  // Shared with the factories and objects made in a test; use_count() is 1 while none of them
  // holds it.
  std::shared_ptr<FakeAdaptor> adaptor = std::make_shared<FakeAdaptor>();
  FakePage page;
};

// Checks the two refusals: no adaptor, and an out pointer that is already set. The second must
// leave the pointer as it was, since overwriting it would lose the caller's object.
TEST_F(AutomationTest, CreateFactoryRefusesBadArguments) {
  IDispatch* factory = nullptr;
  EXPECT_EQ(extapi::CreateFactory(nullptr, &page, &factory), E_INVALIDARG);
  RecordingSink occupied;
  IDispatch* taken = &occupied;
  EXPECT_EQ(extapi::CreateFactory(adaptor, &page, &taken), E_INVALIDARG);
  EXPECT_EQ(taken, &occupied);
  EXPECT_EQ(adaptor.use_count(), 1);  // not taken over
}

// One CreateInstance call and what must be seen after it. The HRESULT and the adaptor's error code
// are separate answers: an unknown name returns S_OK and is told apart only by error code 300 and
// the missing object.
struct CreateCase {
  const char* what;
  std::string apiName;
  // False builds the factory with a null page: the object is still made, and there is nobody to
  // offer it to.
  bool withPage;
  bool pageAccepts;
  bool delegateAvailable;
  // True passes an out pointer that is already set, which must be refused without being touched.
  bool preset;
  HRESULT result;
  int errorCode;
  bool objectBack;
  // How often the page was offered an object: 0 when the request fails before that point, 1 when
  // the page was asked, even if it then refused.
  size_t pageCalls;
  GUID events = extapi::DIID__IApplicationLaunchEvents;
};

class CreateInstanceTest : public AutomationTest, public testing::WithParamInterface<CreateCase> {};

TEST_P(CreateInstanceTest, ResultErrorCodeAndObject) {
  const CreateCase& c = GetParam();
  page.accept = c.pageAccepts;
  adaptor->delegateAvailable = c.delegateAvailable;
  // A value that no row expects, so a match proves that CreateInstance wrote the code itself, the
  // 0 of a success included.
  adaptor->errorCode = 42;
  ComPtr<IExtendedFactory> factory = MakeFactory(c.withPage ? &page : nullptr);
  RecordingSink occupied;
  IDispatch* object = c.preset ? &occupied : nullptr;
  EXPECT_EQ(factory->CreateInstance(c.apiName, "ignored", &object), c.result);
  EXPECT_EQ(adaptor->errorCode, c.errorCode);
  if (c.preset) {
    // The refused call must neither replace nor clear the caller's pointer.
    EXPECT_EQ(object, &occupied);
  } else {
    EXPECT_EQ(object != nullptr, c.objectBack);
  }
  // An ASSERT, because the lines after it index the first call.
  ASSERT_EQ(page.calls.size(), c.pageCalls);
  if (c.pageCalls == 1) {
    EXPECT_EQ(page.calls[0].apiName, c.apiName);  // as the caller wrote it
    EXPECT_EQ(page.calls[0].events, c.events);
  }
  // The caller owns the reference that came back. A preset pointer is excluded because it names
  // the sink on the stack, for which the factory gave no reference.
  if (object != nullptr && !c.preset) object->Release();
}

// The rows differ in how far the request gets. An unknown name stops with 300 before the page is
// asked, a page that refuses gives 1000 after one call, and the exam menu without host services
// gives S_FALSE and 1000 with no call. DelegateAction counts as an unknown name while the adaptor
// says it is unavailable. Folder items are offered with GUID_NULL as their event interface.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateInstanceTest,
    testing::Values(CreateCase{"Launch", "TavioExtAppLaunch", true, true, false, false, S_OK, 0, true, 1},
                    CreateCase{"NameInAnyCase", "tavioextapplaunch", true, true, false, false, S_OK, 0, true, 1},
                    CreateCase{"UnknownName", "NoSuchApi", true, true, false, false, S_OK, 300, false, 0},
                    CreateCase{"DelegateUnavailableIsUnknown", "DelegateAction", true, true, false, false, S_OK, 300,
                               false, 0},
                    CreateCase{"OutAlreadySet", "TavioExtAppLaunch", true, true, false, true, S_FALSE, 1000, false, 0},
                    CreateCase{"PageRefuses", "TavioExtAppLaunch", true, false, false, false, S_OK, 1000, false, 1},
                    CreateCase{"NullPage", "TavioExtAppLaunch", false, true, false, false, S_OK, 0, true, 0},
                    CreateCase{"DelegateAvailable", "delegateaction", true, true, true, false, S_OK, 0, true, 1,
                               extapi::DIID__IDelegateActionEvents},
                    CreateCase{"FolderItemHasNoEvents", "FolderListItem", true, true, false, false, S_OK, 0, true, 1,
                               GUID_NULL},
                    CreateCase{"FolderItemPageRefuses", "FolderListItem", true, false, false, false, S_OK, 1000, false,
                               1, GUID_NULL},
                    CreateCase{"ExamMenuWithoutHostServices", "ExamMenuDelegation", true, true, false, false, S_FALSE,
                               1000, false, 0}),
    [](const testing::TestParamInfo<CreateCase>& param) { return std::string(param.param.what); });

// Goes the way of a script: look up an id by name, then Invoke with it. The lower-case name must
// resolve too. As arguments are passed last one first, the API name stands at index 1 and the
// ignored second argument at index 0.
TEST_F(AutomationTest, FactoryCallableByScript) {
  ComPtr<IExtendedFactory> factory = MakeFactory(&page);
  DISPID id = 0;
  ASSERT_EQ(factory->GetIDsOfNames("createinstance", &id), S_OK);
  std::vector<Variant> args{Variant(""), Variant("TavioExtAppLaunch")};  // reversed
  Variant result;
  ASSERT_EQ(factory->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, args, &result), S_OK);
  // The created object comes back inside the variant, which keeps it alive for the lookup that
  // follows.
  ASSERT_NE(result.Object(), nullptr);
  ASSERT_EQ(result.Object()->GetIDsOfNames("RequestApplicationLaunch", &id), S_OK);
  EXPECT_EQ(id, extapi::DISPID_RequestApplicationLaunch);
}

// The launch object must keep the adaptor alive by itself, after both the factory and the test
// have let go of it.
TEST_F(AutomationTest, AdaptorLivesWhileObjectsUseIt) {
  ComPtr<IApplicationLaunch> launch;
  {
    ComPtr<IExtendedFactory> factory = MakeFactory(&page);
    launch = MakeLaunch(*factory);
  }
  std::weak_ptr<FakeAdaptor> watch = adaptor;
  // The factory went with the inner scope, so the launch object is now the only holder left.
  adaptor.reset();
  ASSERT_FALSE(watch.expired());
  // Taken back for a while, to set the host's answers and read what it recorded.
  adaptor = watch.lock();
  // A launch result other than 0 becomes the error code and a false `success`, while the method
  // itself still returns S_OK. With 5 the code reads 5; the next call, with 0, must reset it to 0.
  adaptor->launchResult = 5;
  VARIANT_BOOL success = VARIANT_TRUE;
  EXPECT_EQ(launch->RequestApplicationLaunch("app", "task", "<ctx/>", &success), S_OK);
  EXPECT_EQ(success, VARIANT_FALSE);
  EXPECT_EQ(adaptor->errorCode, 5);
  adaptor->launchResult = 0;
  EXPECT_EQ(launch->RequestApplicationLaunch("app", "task", "<ctx/>", &success), S_OK);
  EXPECT_EQ(success, VARIANT_TRUE);
  EXPECT_EQ(adaptor->errorCode, 0);
  EXPECT_EQ(adaptor->launches.back(), (std::vector<std::string>{"app", "task", "<ctx/>"}));
  // The test's own pointer goes first, so that releasing the launch object is what ends the
  // adaptor.
  adaptor.reset();
  launch = ComPtr<IApplicationLaunch>();
  EXPECT_TRUE(watch.expired());
}

// The module may go only when nothing of it lives: the factory and each
// object it hands out hold one lock each, to their last release, whatever
// order they go in; an object that could not be made holds none.
TEST_F(AutomationTest, TheModuleMayUnloadOnlyWhenNoObjectLives) {
  // Locks are counted for the whole process, so an object leaked by an earlier test would spoil
  // the counts below. Stopping here names that cause.
  ASSERT_EQ(DllCanUnloadNow(), S_OK) << extapi::ModuleLocks().Count() << " locks left by an earlier test";
  // Without this the factory would not know the name DelegateAction and only two objects would be
  // made.
  adaptor->delegateAvailable = true;
  ComPtr<IExtendedFactory> factory = MakeFactory(&page);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  std::vector<ComPtr<IDispatch>> objects;
  for (const char* name : {"TavioExtAppLaunch", "DelegateAction", "FolderListItem", "ExamMenuDelegation"}) {
    IDispatch* object = nullptr;
    // The result is not checked, because one of the four names is meant to fail; the pointer tells
    // which did.
    factory->CreateInstance(name, "", &object);
    if (object != nullptr) objects.push_back(ComPtr<IDispatch>::Attach(object));
  }
  ASSERT_EQ(objects.size(), 3u) << "the exam menu needs the host's services, which this test gives none";
  // Three objects and the factory make 4 locks; the failed exam menu adds none.
  EXPECT_EQ(extapi::ModuleLocks().Count(), 4);
  // The factory goes before the objects it made, which must keep the module loaded without it.
  factory = ComPtr<IExtendedFactory>();
  while (!objects.empty()) {
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << objects.size() << " objects live";
    // Releases one object per round, oldest first. The check before it runs with 3, 2 and 1
    // objects alive and must refuse each time.
    objects.erase(objects.begin());
  }
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// Follows one registration through the object. With nothing registered the text is emptied rather
// than left at "unset". An application without an id fails with code 17 and a false `success` but
// S_OK, and a good document afterwards clears the code and can be read back.
TEST_F(AutomationTest, RegisterAndReadBackThroughTheObject) {
  ComPtr<IExtendedFactory> factory = MakeFactory(&page);
  ComPtr<IApplicationLaunch> launch = MakeLaunch(*factory);
  std::string xml = "unset";
  EXPECT_EQ(launch->GetRegisteredApplications(&xml), S_OK);
  EXPECT_EQ(xml, "");
  VARIANT_BOOL success = VARIANT_TRUE;
  EXPECT_EQ(launch->RegisterApplications("<L><Application/></L>", &success), S_OK);
  EXPECT_EQ(success, VARIANT_FALSE);
  EXPECT_EQ(adaptor->errorCode, 17);
  const std::string good =
      "<L><Application><ApplicationID>A</ApplicationID><MenuItemList><MenuItem><Culture>1033</Culture>"
      "<Name>Open</Name></MenuItem></MenuItemList></Application></L>";
  EXPECT_EQ(launch->RegisterApplications(good, &success), S_OK);
  EXPECT_EQ(success, VARIANT_TRUE);
  EXPECT_EQ(adaptor->errorCode, 0);
  EXPECT_EQ(launch->GetRegisteredApplications(&xml), S_OK);
  EXPECT_NE(xml.find("<ApplicationID>A</ApplicationID>"), std::string::npos);
}

// Asks the launch object for its supporting interfaces one after another. `raw` is used again each
// time, which is sound only because Attach has taken over the previous reference before the next
// query overwrites it.
TEST_F(AutomationTest, ClassInformationAndErrorInfo) {
  ComPtr<IExtendedFactory> factory = MakeFactory(&page);
  ComPtr<IApplicationLaunch> launch = MakeLaunch(*factory);
  void* raw = nullptr;
  ASSERT_EQ(launch->QueryInterface(IID_IProvideClassInfo2, &raw), S_OK);
  auto info = ComPtr<IProvideClassInfo2>::Attach(static_cast<IProvideClassInfo2*>(raw));
  GUID events{};
  EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events), S_OK);
  EXPECT_EQ(events, extapi::DIID__IApplicationLaunchEvents);
  // Another kind of GUID than the default event interface is refused.
  EXPECT_EQ(info->GetGUID(2, &events), E_INVALIDARG);
  const InterfaceInfo* type = nullptr;
  ASSERT_EQ(info->GetClassInfo(&type), S_OK);
  EXPECT_EQ(type->iid, extapi::IID_IApplicationLaunch);
  ASSERT_EQ(launch->QueryInterface(IID_ISupportErrorInfo, &raw), S_OK);
  auto errors = ComPtr<ISupportErrorInfo>::Attach(static_cast<ISupportErrorInfo*>(raw));
  EXPECT_EQ(errors->InterfaceSupportsErrorInfo(extapi::IID_IApplicationLaunch), S_OK);
  // Error information is claimed for the object's own interface only, not for the IDispatch
  // beneath it.
  EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  ASSERT_EQ(launch->QueryInterface(IID_IConnectionPointContainer, &raw), S_OK);
  auto container = ComPtr<IConnectionPointContainer>::Attach(static_cast<IConnectionPointContainer*>(raw));
  IConnectionPoint* point = nullptr;
  // IDispatch is answered by the object but is no event source of it, so there is no connection
  // point to find.
  EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, &point), CONNECT_E_NOCONNECTION);
  std::vector<ComPtr<IConnectionPoint>> points;
  EXPECT_EQ(container->EnumConnectionPoints(points), S_OK);
  ASSERT_EQ(points.size(), 1u);
  IID connection{};
  EXPECT_EQ(points[0]->GetConnectionInterface(&connection), S_OK);
  EXPECT_EQ(connection, extapi::DIID__IApplicationLaunchEvents);
}

// Cookies are places in the sink list counted from 1. The test fills the list past its first size,
// frees a place, sees it given out again and finally checks that the sinks are let go.
TEST_F(AutomationTest, ConnectionCookies) {
  // Sinks before the object that holds them, so they outlive it on every path.
  RecordingSink refusing(false), late;
  // Sized once and never grown: the connection point keeps the addresses of these elements, which
  // a reallocation would move.
  std::vector<RecordingSink> sinks(6);
  ComPtr<IExtendedFactory> factory = MakeFactory(&page);
  ComPtr<IApplicationLaunch> launch = MakeLaunch(*factory);
  ComPtr<IConnectionPoint> point = EventsOf(*launch);
  uint32_t cookie = 99;
  EXPECT_EQ(point->Advise(&refusing, &cookie), CONNECT_E_CANNOTCONNECT);

  std::vector<uint32_t> cookies;
  for (RecordingSink& sink : sinks) {
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    cookies.push_back(cookie);
  }
  EXPECT_EQ(cookies, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));  // past 4 places the list doubles
  // A cookie works once. The repeated 2, the 0 below the first place and the 9 beyond the last
  // must all be refused without disturbing the other connections.
  EXPECT_EQ(point->Unadvise(2), S_OK);
  EXPECT_EQ(point->Unadvise(2), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(0), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(point->Unadvise(9), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(point->Advise(&late, &cookie), S_OK);
  EXPECT_EQ(cookie, 2u);  // the freed place
  std::vector<ConnectData> connections;
  EXPECT_EQ(point->EnumConnections(connections), S_OK);
  // Five of the first sinks and `late` make 6. `late` sits at index 1, the place that cookie 2
  // stands for.
  ASSERT_EQ(connections.size(), 6u);
  EXPECT_EQ(connections[1].cookie, 2u);
  EXPECT_EQ(connections[1].sink.get(), static_cast<IUnknown*>(&late));
  // The enumerated entries hold sink pointers too, so they go first, then the point and the launch
  // object. A holder left over would keep the counts below above 1.
  connections.clear();
  point = ComPtr<IConnectionPoint>();
  launch = ComPtr<IApplicationLaunch>();
  for (const RecordingSink& sink : sinks) EXPECT_EQ(sink.references, 1u);  // released with the object
}

// One event fired at the singleton must reach each connected sink, whether the sinks share an
// object or belong to different ones.
TEST_F(AutomationTest, EverySinkOfEveryObjectGetsTheEvents) {
  ApplicationLaunch::Instance()->FireEventLaunchApplication("a", "t", "x");  // nobody listens: nothing happens
  // The sinks live on the stack: declared first, so they outlive the objects
  // that hold them (the last release of `second` releases `c`).
  RecordingSink a, b, c;
  ComPtr<IExtendedFactory> factory = MakeFactory(&page);
  ComPtr<IApplicationLaunch> first = MakeLaunch(*factory);
  ComPtr<IApplicationLaunch> second = MakeLaunch(*factory);
  uint32_t cookie = 0;
  ComPtr<IConnectionPoint> firstEvents = EventsOf(*first);
  ASSERT_EQ(firstEvents->Advise(&a, &cookie), S_OK);
  ASSERT_EQ(firstEvents->Advise(&b, &cookie), S_OK);
  // The point is a temporary here; the connection stays with `second` after it is gone.
  ASSERT_EQ(EventsOf(*second)->Advise(&c, &cookie), S_OK);

  ApplicationLaunch::Instance()->FireEventLaunchApplication("app-1", "task ü", "<LaunchContext/>");
  // Exactly one call each: two sinks on the first object and one on the second, with no event
  // doubled because there are two objects.
  for (RecordingSink* sink : {&a, &b, &c}) {
    ASSERT_EQ(sink->calls.size(), 1u);
    EXPECT_EQ(sink->calls[0].id, extapi::DISPID_EventLaunchApplication);
    EXPECT_EQ(sink->calls[0].arguments, (std::vector<std::string>{"app-1", "task ü", "<LaunchContext/>"}));
  }
  // Releasing one page's object leaves the other its events.
  firstEvents = ComPtr<IConnectionPoint>();
  first = ComPtr<IApplicationLaunch>();
  FakeCanvasPage canvas("P1");
  FakeImageWnd window(canvas, 1, "ST1", "SE1", "I1");
  // This overload takes an image window in place of a finished context and builds the context text
  // from it, which is why the window's image id is looked for in the third argument.
  ApplicationLaunch::Instance()->FireEventLaunchApplication("app-2", "", window);
  ASSERT_EQ(c.calls.size(), 2u);
  EXPECT_EQ(c.calls[1].arguments.at(0), "app-2");
  EXPECT_NE(c.calls[1].arguments.at(2).find("<ImageID>I1</ImageID>"), std::string::npos);
  // Still the single call from before, since the object that `a` was connected to has been
  // released.
  EXPECT_EQ(a.calls.size(), 1u);
}

// The automatic launch event has a single argument, empty here. Afterwards the launch object is
// released while the factory is still held, to show that the factory alone does not keep the
// singleton.
TEST_F(AutomationTest, AutoLaunchAndTheLastObjectEndsTheSingleton) {
  RecordingSink sink;  // outlives the object that holds it
  ComPtr<IExtendedFactory> factory = MakeFactory(&page);
  ComPtr<IApplicationLaunch> launch = MakeLaunch(*factory);
  uint32_t cookie = 0;
  ASSERT_EQ(EventsOf(*launch)->Advise(&sink, &cookie), S_OK);
  FakeExam exam("E1");
  FakeCanvasPage canvas("P1");
  ApplicationLaunch::Instance()->FireEventAutoLaunch(exam, canvas);  // no session: no study, no context
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_EQ(sink.calls[0].id, extapi::DISPID_EventAutoLaunch);
  EXPECT_EQ(sink.calls[0].arguments, (std::vector<std::string>{""}));
  launch = ComPtr<IApplicationLaunch>();
  // Current() only looks and gives null when there is no instance, whereas Instance() is usable
  // even before a launch object exists.
  EXPECT_EQ(ApplicationLaunch::Current(), nullptr);
}

}  // namespace
