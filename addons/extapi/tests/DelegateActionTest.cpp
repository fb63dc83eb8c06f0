// Delegated exam actions and lock questions: the host's offers and lock
// questions reach the page's event handlers through the process's
// delegated-action object, whose answers come back to the host.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "addons/extapi/CDelegateAction.h"
#include "addons/extapi/DelegateAction.h"
#include "addons/extapi/ExtendedFactory.h"
#include "addons/extapi/LockAnswer.h"
#include "addons/extapi/tests/FakeHost.h"

namespace {

using namespace Platform;

// A page's event handler: answers each call with the next of its answers
// (empty once they are used up) and records the calls.
class AnsweringSink : public IDispatch {
 public:
  // The answers are given in order, one for each call that asks for a result. With none the
  // caller's result stays as it was, which is how a handler that returns nothing looks.
  explicit AnsweringSink(std::vector<Variant> answers = {}) : answers_(std::move(answers)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    // An interface other than these three leaves the caller with null and no reference counted.
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != extapi::DIID__IDelegateActionEvents)
      return E_NOINTERFACE;
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++references; }
  uint32_t Release() override { return --references; }  // lives on the test's stack
  HRESULT GetIDsOfNames(const std::string&, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, REFIID, uint32_t, uint16_t, std::vector<Variant>& args, Variant* result) override {
    std::vector<std::string> written;
    // Arguments arrive last one first; reading from the back records them as written.
    for (auto arg = args.rbegin(); arg != args.rend(); ++arg) written.push_back(arg->Text() ? *arg->Text() : "?");
    calls.push_back({id, written});
    // Runs after the call is recorded and before it is answered, so whatever it does happens while
    // the event is still being fired.
    if (onCall) onCall();
    if (result != nullptr && next_ < answers_.size()) *result = answers_[next_++];
    return S_OK;
  }
  struct Call {
    DISPID id;
    std::vector<std::string> arguments;
  };
  std::vector<Call> calls;
  // Starts at 1 for the test's own hold, so 1 again means that no connection is left.
  uint32_t references = 1;
  std::function<void()> onCall;

 private:
  std::vector<Variant> answers_;
  size_t next_ = 0;
};

// Keeps the page's side (factory, object and sinks) alive between Connect and TearDown, because
// events reach the sinks only while the object lives.
class DelegateActionTest : public testing::Test {
 protected:
  // The factory treats DelegateAction as an unknown name unless the adaptor says it is available.
  void SetUp() override { adaptor->delegateAvailable = true; }
  // The order matters: the page's objects go first, then the poster, and the session last, because
  // destroying the poster takes its listener off the session's lock manager.
  void TearDown() override {
    action = ComPtr<IDispatch>();
    factory = ComPtr<IDispatch>();
    DelegateAction::DestroyInstance();
    Session::SetSServerInstance(nullptr);
  }

  // The page's delegated-action object, with the sinks connected in order.
  void Connect(std::vector<AnsweringSink*> connected) {
    IDispatch* made = nullptr;
    // No page is passed, so the object is made without being offered to one.
    ASSERT_EQ(extapi::CreateFactory(adaptor, nullptr, &made), S_OK);
    factory = ComPtr<IDispatch>::Attach(made);
    auto* typed = static_cast<extapi::IExtendedFactory*>(factory.get());
    IDispatch* object = nullptr;
    // A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_EQ(typed->CreateInstance("DelegateAction", "", &object), S_OK);
    ASSERT_NE(object, nullptr);
    // Held by the fixture: dropping this pointer is how a test ends the object.
    action = ComPtr<IDispatch>::Attach(object);
    void* raw = nullptr;
    ASSERT_EQ(action->QueryInterface(IID_IConnectionPointContainer, &raw), S_OK);
    auto container = ComPtr<IConnectionPointContainer>::Attach(static_cast<IConnectionPointContainer*>(raw));
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(extapi::DIID__IDelegateActionEvents, &point), S_OK);
    auto held = ComPtr<IConnectionPoint>::Attach(point);
    // The order of connecting is the order in which the sinks are asked, on which the tables of
    // first and second answers rely.
    for (AnsweringSink* sink : connected) {
      uint32_t cookie = 0;
      ASSERT_EQ(held->Advise(sink, &cookie), S_OK);
    }
  }

  static bool Offer(const char* action) {
    // Starts as true, so a false result shows that the call wrote it, also when nobody is
    // connected.
    bool handled = true;
    DelegateAction::Instance()->FireEventDelegateActionRequested(action, "<ctx/>", &handled);
    return handled;
  }

  // A sink that outlives the object it is connected to.
  AnsweringSink& Sink(std::vector<Variant> answers = {}) { return sinks.emplace_back(std::move(answers)); }

  // A deque, because adding at its end does not move the elements. Both the references from Sink()
  // and the pointers held by the connection point would dangle if a vector grew. Declared first,
  // it is also destroyed last.
  std::deque<AnsweringSink> sinks;
  std::shared_ptr<FakeAdaptor> adaptor = std::make_shared<FakeAdaptor>();
  ComPtr<IDispatch> factory;
  ComPtr<IDispatch> action;
};

// The answers of two sinks and the outcome. An empty list is a handler that gives no answer;
// `secondCalls` is 0 when the first sink settled the offer and 1 when it went on.
struct ActionCase {
  const char* what;
  std::vector<Variant> first;
  std::vector<Variant> second;
  bool handled;
  size_t secondCalls;
};

class ActionSinkTable : public DelegateActionTest, public testing::WithParamInterface<ActionCase> {};

// An offer goes from sink to sink until one says true; the later ones must not hear of an action
// already taken.
TEST_P(ActionSinkTable, FirstTrueStops) {
  const ActionCase& c = GetParam();
  AnsweringSink& first = Sink(c.first);
  AnsweringSink& second = Sink(c.second);
  Connect({&first, &second});
  EXPECT_EQ(Offer("MARKREAD"), c.handled);
  ASSERT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(first.calls[0].id, extapi::DISPID_EventDelegateActionRequested);
  EXPECT_EQ(first.calls[0].arguments, (std::vector<std::string>{"MARKREAD", "<ctx/>"}));
  EXPECT_EQ(second.calls.size(), c.secondCalls);
}

// Wrapped in AutomationBool so that the variant holds a boolean and not a number; numbers have a
// row of their own.
const Variant kTrue(AutomationBool{VARIANT_TRUE});
const Variant kFalse(AutomationBool{VARIANT_FALSE});

// Answers need not be booleans: the number 1 and the text "true" convert and stop the round. The
// text "sure" does not convert, so the second sink is asked too, gives nothing, and the offer
// stays unhandled.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActionSinkTable,
    testing::Values(ActionCase{"FirstFalseSecondTrue", {kFalse}, {kTrue}, true, 1},
                    ActionCase{"FirstTrue", {kTrue}, {kFalse}, true, 0},
                    ActionCase{"BothFalse", {kFalse}, {kFalse}, false, 1},
                    ActionCase{"NoAnswersAtAll", {}, {}, false, 1},
                    ActionCase{"EmptyAnswerKeepsTheFirstFalse", {kFalse}, {}, false, 1},
                    ActionCase{"NumberConverts", {Variant(int32_t{1})}, {}, true, 0},
                    ActionCase{"TextTrueConverts", {Variant("true")}, {}, true, 0},
                    ActionCase{"UnconvertibleTextIsNotTaken", {Variant("sure")}, {}, false, 1}),
    [](const testing::TestParamInfo<ActionCase>& param) { return std::string(param.param.what); });

// Like ActionCase, but for lock questions; `lockInfo` is the text the caller must find afterwards.
struct LockCase {
  const char* what;
  std::vector<Variant> first;
  std::vector<Variant> second;
  bool allowed;
  std::string lockInfo;
  size_t secondCalls;
};

class LockSinkTable : public DelegateActionTest, public testing::WithParamInterface<LockCase> {};

// Here the round stops the other way about: an allowing answer goes on to the next sink, and the
// first refusal decides.
TEST_P(LockSinkTable, FirstRefusalStops) {
  const LockCase& c = GetParam();
  AnsweringSink& first = Sink(c.first);
  AnsweringSink& second = Sink(c.second);
  Connect({&first, &second});
  // Preset so that text left alone can be told from text emptied: no answers keep "stale", while
  // an answer that allows replaces it with "".
  ACE_CString lockInfo("stale");
  EXPECT_EQ(DelegateAction::Instance()->IsLockAllowed("EX-1", lockInfo), c.allowed);
  EXPECT_EQ(std::string(lockInfo.c_str()), c.lockInfo);
  ASSERT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(first.calls[0].id, extapi::DISPID_EventQueryLockExamAllowed);
  EXPECT_EQ(first.calls[0].arguments, std::vector<std::string>{"EX-1"});
  EXPECT_EQ(second.calls.size(), c.secondCalls);
}

const Variant kAllow(R"({"LockAllowed": true})");
const Variant kRefuse(R"({"LockAllowed": false, "AssignedTo": "Dr. Roe"})");

// An object without the member refuses and names nobody, so the second sink is not asked. Text
// that is not JSON counts as allowing and the round goes on.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockSinkTable,
    testing::Values(LockCase{"AllowThenRefuse", {kAllow}, {kRefuse}, false, "Dr. Roe", 1},
                    LockCase{"RefuseFirst", {kRefuse}, {kAllow}, false, "Dr. Roe", 0},
                    LockCase{"EmptyObjectRefuses", {Variant("{}")}, {kAllow}, false, "", 0},
                    LockCase{"NotJsonAllows", {Variant("no opinion")}, {}, true, "", 1},
                    LockCase{"NoAnswersLeaveLockInfo", {}, {}, true, "stale", 1}),
    [](const testing::TestParamInfo<LockCase>& param) { return std::string(param.param.what); });

// Reads answers without any sink. A name is dropped when the lock is allowed, a number serves as a
// name in its text form, and null or an array gives none. The number 1 allows but the text "true"
// does not. The last row is two brackets around a full limit of blanks, 2 bytes too long to be
// read.
TEST(LockAnswer, Readings) {
  struct Case {
    std::string text;
    bool allowed;
    std::string assignedTo;
  } cases[] = {
      {R"({"LockAllowed": true, "AssignedTo": "A"})", true, ""},
      {R"({"LockAllowed": false, "AssignedTo": null})", false, ""},
      {R"({"LockAllowed": false, "AssignedTo": 7})", false, "7"},
      {R"({"LockAllowed": false, "AssignedTo": ["A"]})", false, ""},
      {R"({"LockAllowed": "true"})", false, ""},  // a text is no boolean
      {R"({"LockAllowed": 1})", true, ""},
      {"5", false, ""},                          // JSON, but no member to allow it
      {"", true, ""},
      {std::string(100000, '['), true, ""},      // deeper than is read: not JSON
      {"[" + std::string(extapi::kLockAnswerMaxBytes, ' ') + "]", true, ""},  // longer than is read
  };
  for (const Case& c : cases) {
    const extapi::LockAnswer answer = extapi::ReadLockAnswer(c.text);
    // The text is cut to 60 characters in the message, since some rows are very long.
    EXPECT_EQ(answer.allowed, c.allowed) << c.text.substr(0, 60);
    EXPECT_EQ(answer.assignedTo, c.assignedTo) << c.text.substr(0, 60);
  }
}

// While one offer is being answered a second must be turned down at once, or a handler that
// triggers actions itself could recurse.
TEST_F(DelegateActionTest, OfferFromInsideAHandlerIsRefused) {
  // Two answers for the two outer offers. The nested one must use up neither, or the last offer
  // would find none left.
  AnsweringSink& sink = Sink({kTrue, kTrue});
  // Preset to true, so the refusal has to write false.
  bool nestedHandled = true;
  sink.onCall = [&] {
    EXPECT_TRUE(DelegateAction::Instance()->GetbDelegateActionInProgress());
    DelegateAction::Instance()->FireEventDelegateActionRequested("NEXTEXAM", "", &nestedHandled);
  };
  Connect({&sink});
  EXPECT_TRUE(Offer("PREVIOUSEXAM"));
  EXPECT_FALSE(nestedHandled);
  EXPECT_EQ(sink.calls.size(), 1u);  // the nested offer fired nothing
  EXPECT_FALSE(DelegateAction::Instance()->GetbDelegateActionInProgress());
  // Taken off, or the next offer would nest again.
  sink.onCall = nullptr;
  EXPECT_TRUE(Offer("NEXTEXAM"));  // the guard is down again
}

// Nothing is connected, so the poster falls back on its defaults: the lock is allowed and the
// action is not handled.
TEST_F(DelegateActionTest, WithoutPageObjectActionsStayWithTheHostAndLocksAreAllowed) {
  ACE_CString lockInfo;
  EXPECT_TRUE(DelegateAction::Instance()->IsLockAllowed("EX-1", lockInfo));
  EXPECT_FALSE(Offer("MARKREAD"));
}

// The object can be looked up process-wide through Current(), so its last release must also clear
// that entry; otherwise a later request would get a dead object.
TEST_F(DelegateActionTest, ReleasedObjectIsNeverHandedOutAgain) {
  AnsweringSink& old = Sink({kTrue});
  Connect({&old});
  ASSERT_NE(extapi::CDelegateAction::Current(), nullptr);
  // The last reference: Connect's container and point were released on its return, and the factory
  // does not keep the object alive.
  action = ComPtr<IDispatch>();
  EXPECT_EQ(extapi::CDelegateAction::Current(), nullptr);
  EXPECT_EQ(old.references, 1u);  // its sinks were let go
  // The poster still exists but has no object to pass the offer to.
  EXPECT_FALSE(Offer("MARKREAD"));

  AnsweringSink& fresh = Sink({kTrue});
  Connect({&fresh});  // a new object, observing the same poster
  EXPECT_TRUE(Offer("MARKREAD"));
  // Neither offer since the release reached the old sink, whose one answer is still unused.
  EXPECT_EQ(old.calls.size(), 0u);
  EXPECT_EQ(fresh.calls.size(), 1u);
}

// A second factory over another adaptor gets the same object, which from then on asks the new
// adaptor.
TEST_F(DelegateActionTest, TwoRequestsShareOneObjectWithTheLatestAdaptor) {
  Connect({});
  // Keeps the object alive through the second request, so that equal addresses below mean one
  // shared object and not memory used again.
  ComPtr<IDispatch> first = action;
  auto other = std::make_shared<FakeAdaptor>();
  other->delegateAvailable = true;
  other->allViewed = true;
  IDispatch* made = nullptr;
  ASSERT_EQ(extapi::CreateFactory(other, nullptr, &made), S_OK);
  auto secondFactory = ComPtr<IDispatch>::Attach(made);
  IDispatch* object = nullptr;
  ASSERT_EQ(static_cast<extapi::IExtendedFactory*>(secondFactory.get())->CreateInstance("DelegateAction", "", &object),
            S_OK);
  auto second = ComPtr<IDispatch>::Attach(object);
  EXPECT_EQ(second.get(), first.get());

  // A script's call by name reaches the adaptor the object got last.
  DISPID id = 0;
  ASSERT_EQ(second->GetIDsOfNames("EnsureAllViewed", &id), S_OK);
  std::vector<Variant> args{Variant("READ"), Variant("PAGE-1")};  // reversed
  Variant result;
  ASSERT_EQ(second->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, args, &result), S_OK);
  ASSERT_NE(result.Bool(), nullptr);
  EXPECT_EQ(result.Bool()->value, VARIANT_TRUE);
  EXPECT_EQ(other->viewedQuestions, (std::vector<std::vector<std::string>>{{"PAGE-1", "READ"}}));
  // The first adaptor was replaced, not added to: it must not have been asked as well.
  EXPECT_TRUE(adaptor->viewedQuestions.empty());
}

// The same refusal as in the table, but asked by the session's lock manager, which reaches the
// sinks through the poster as its listener.
TEST_F(DelegateActionTest, ServerSessionAsksThroughTheLockListener) {
  // Must come before Connect, because the poster registers with the session when it is made.
  Session::SetSServerInstance(std::make_unique<SServer>());
  AnsweringSink& sink = Sink({kRefuse});
  Connect({&sink});  // makes the poster, which registers with the session
  ExamLockManager& locks = Session::SServerInstance()->GetExamLockManager();
  ACE_CString lockInfo;
  EXPECT_FALSE(locks.IsLockAllowed("EX-9", lockInfo));
  EXPECT_EQ(std::string(lockInfo.c_str()), "Dr. Roe");
  EXPECT_EQ(sink.calls.at(0).arguments, std::vector<std::string>{"EX-9"});
  // The page's object is still held here; ending the poster alone must remove the listener, after
  // which the lock manager has nobody to ask and allows the lock.
  DelegateAction::DestroyInstance();
  EXPECT_TRUE(locks.Listeners().empty());
  EXPECT_TRUE(locks.IsLockAllowed("EX-9", lockInfo));
}

}  // namespace
