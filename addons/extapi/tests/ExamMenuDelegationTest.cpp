// The exam-menu delegation against fakes of the client's exam-menu
// machinery: the menu a page gets for its selection, and the commands it
// runs, refused or carried out as the client would.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "addons/extapi/CExamMenuDelegation.h"
#include "addons/extapi/ExamMenuServices.h"
#include "addons/extapi/ExtendedFactory.h"
#include "addons/extapi/SelectedExams.h"
#include "addons/extapi/tests/FakeHost.h"
#include "platform/testing/FakeUiHost.h"

namespace {

using namespace Platform;
using extapi::CExamMenuDelegation;

// Each key is followed by a space, the last one included, so E1 and E2 give "E1 E2 " and an empty
// list gives "". The expected strings in the tests carry that trailing space.
std::string Keys(const std::vector<ExamQueryRecord>& records) {
  std::string keys;
  for (const ExamQueryRecord& record : records) keys += record.GetExamKey() + " ";
  return keys;
}

// Records every command as "<operation> <exam keys>" and allows what is
// not listed in refused.
class FakeHandler : public SExamMenuHandler {
 public:
  bool HandleShowExamNotes(const ExamQueryRecord& r, ReportDlgMgr&, std::function<void()>) override {
    return Did("notes", r);
  }
  bool HandleShowReport(const ExamQueryRecord& r, ReportDlgMgr&) override { return Did("report", r); }
  bool HandleExportDICOM(const std::vector<ExamQueryRecord>& rs, bool, HostWindow*) override {
    return Did("export", rs);
  }
  bool HandleCacheExam(const std::vector<ExamQueryRecord>& rs) override { return Did("cache", rs); }
  bool HandleEditPatient(const ExamQueryRecord& r) override { return Did("editpatient", r); }
  bool HandleCreateExam(const ExamQueryRecord& r) override { return Did("create", r); }
  bool HandleEditExam(const ExamQueryRecord& r) override { return Did("edit", r); }
  bool HandleDeleteExam(const ExamQueryRecord& r) override { return Did("delete", r); }
  bool HandleCancelExam(const ExamQueryRecord& r) override { return Did("cancel", r); }
  bool HandleDetachStudy(const ExamQueryRecord& r, ReportDlgMgr&) override { return Did("detach", r); }
  bool HandleBeginExam(const ExamQueryRecord& r) override { return Did("begin", r); }
  // Answers with numericResult and drops what Did returns, so succeed has no say in this command.
  // HandleLinkExams works the same way.
  int HandleCompleteExam(const ExamQueryRecord& r) override {
    Did("complete", r);
    return numericResult;
  }
  bool HandleUnLinkExams(const std::vector<ExamQueryRecord>& rs, const std::string&) override {
    return Did("unlink", rs);
  }
  int HandleLinkExams(const std::vector<ExamQueryRecord>& rs) override {
    Did("link", rs);
    return numericResult;
  }
  // Gets an Exam instead of a record, so it cannot go through Did and writes the entry in the same
  // form itself, "audit E1 ". The null parent it expects is what FakeServices::GetMainWindow hands
  // out.
  bool HandleAuditTrail(const Exam& exam, HostWindow* parent) override {
    EXPECT_EQ(parent, nullptr);
    calls.push_back("audit " + exam.GetExamKey() + " ");
    return succeed;
  }
  // The permission questions are spelled as the question's name, a question mark and the arguments
  // run together: "export?ORG", "patient?27106ORG", "exam?27112". Entries in refused have to match
  // this spelling exactly, or the question is allowed.
  bool IsExportDICOMEnabled(const std::string& organization) override { return Allowed("export?" + organization); }
  bool IsPatientMenuEnabled(int id, const std::string& organization) override {
    return Allowed("patient?" + std::to_string(id) + organization);
  }
  bool IsExamMenuEnabled(int id, const ExamQueryRecord&) override { return Allowed("exam?" + std::to_string(id)); }
  bool IsUnLinkExamEnabled(const ExamQueryRecord& r) override { return Allowed("unlink?" + r.GetExamKey()); }
  bool IsLinkExamEnabled(const ExamQueryRecord& r) override { return Allowed("link?" + r.GetExamKey()); }

  std::vector<std::string> calls;
  // Being a set, this keeps neither the order of the questions nor how often each was asked. It
  // grows over the whole test, so a check that nothing was asked has to come before any command
  // that does ask.
  std::set<std::string> asked;
  std::set<std::string> refused;
  bool succeed = true;
  // The default lets a link of two exams succeed; HandlerResultsDecideSuccess shows that 1 counts
  // as a failure there.
  int numericResult = 2;

 private:
  // Wraps the record in a list, so that commands on one exam and on several are written down by
  // the same code.
  bool Did(const char* what, const ExamQueryRecord& r) { return Did(what, std::vector<ExamQueryRecord>{r}); }
  // Records the call before giving the result, so a command that fails through succeed still shows
  // up in calls. An empty calls list therefore means that the handler was never told to act.
  bool Did(const char* what, const std::vector<ExamQueryRecord>& rs) {
    calls.push_back(what + std::string(" ") + Keys(rs));
    return succeed;
  }
  // Notes the question whether or not it is refused, so asked shows what was checked and not what
  // was permitted.
  bool Allowed(const std::string& question) {
    asked.insert(question);
    return refused.count(question) == 0;
  }
};

// Writes into a list owned by FakeServices, so the released names can still be read after this
// manager is destroyed. The list has to outlive the manager.
class FakeReports : public ReportDlgMgr {
 public:
  explicit FakeReports(std::vector<std::string>& released) : released_(released) {}
  void ReleaseReportDlg(const std::string& name) override { released_.push_back(name); }

 private:
  std::vector<std::string>& released_;
};

// Builds the menu it is given for the primary exam.
class FakePreparator : public ExamItemMenuPreparator {
 public:
  // The menu and the result are taken over here, while the primary key is written back through the
  // reference. The tests change services->menu and services->prepares after SetUp and between
  // calls, so they count on a new preparator being made for each GetExamMenuItems call.
  FakePreparator(const MenuModel& menu, bool succeed, std::string& primaryKey)
      : menu_(menu), succeed_(succeed), primaryKey_(primaryKey) {}
  // Stores the key and fills the menu even when it is about to report failure. MenuRefusals uses
  // this: the menu has been handed over, yet the page must not receive any JSON.
  bool Prepare(SExam& primary, bool flag, std::vector<SExam*>&, MenuModel& menu) override {
    EXPECT_FALSE(flag);
    primaryKey_ = primary.GetKey();
    menu = menu_;
    return succeed_;
  }

 private:
  MenuModel menu_;
  bool succeed_;
  std::string& primaryKey_;
};

// Supplies the fakes the delegation object works with and keeps access to them for the tests.
// Whatever a test sets in advance or reads afterwards lives here and not in the objects that are
// given away.
class FakeServices : public ExamMenuServices {
 public:
  // Ownership goes to the caller and only a plain pointer stays behind. It is valid as long as the
  // object that received the handler lives, and creating another delegation object overwrites it.
  std::unique_ptr<SExamMenuHandler> CreateExamMenuHandler() override {
    auto made = std::make_unique<FakeHandler>();
    handler = made.get();
    return made;
  }
  // Keeps the callback so that a test can call it in place of a closing report dialog, even after
  // the manager is gone.
  std::unique_ptr<ReportDlgMgr> CreateReportDlgMgr(ReportDlgRelease releaseCall) override {
    release = std::move(releaseCall);
    return std::make_unique<FakeReports>(released);
  }
  std::unique_ptr<ExamItemMenuPreparator> CreateMenuPreparator(ReportDlgMgr&, SExamMenuHandler&) override {
    return std::make_unique<FakePreparator>(menu, prepares, primaryKey);
  }
  // A warning is looked up by exam key and direction: "E2+link" warns when E2 is to be linked but
  // not when it is to be unlinked.
  bool IsLinkUnlinkWarnable(const ExamQueryRecord& r, bool link) override {
    return warnable.count(r.GetExamKey() + (link ? "+link" : "+unlink")) != 0;
  }
  // Puts the identifier into the text, so a test can tell from a message box which message was
  // loaded.
  std::string LoadMessage(uint32_t id) override { return "message " + std::to_string(id); }
  HostWindow* GetMainWindow() override { return nullptr; }

  FakeHandler* handler = nullptr;
  ReportDlgRelease release;
  std::vector<std::string> released;
  MenuModel menu;
  bool prepares = true;
  std::string primaryKey;
  std::set<std::string> warnable;
};

class ExamMenuDelegationTest : public testing::Test {
 protected:
  // The services are installed first because the object created further down gets its handler and
  // report manager from them. The ASSERT checks are fatal: if one fails, gtest skips the test
  // body, so no test runs with an empty menu pointer.
  void SetUp() override {
    extapi::SetExamMenuServices(services);
    IDispatch* made = nullptr;
    ASSERT_EQ(extapi::CreateFactory(adaptor, nullptr, &made), S_OK);
    // Takes over the reference CreateFactory returned, so the factory is released when SetUp ends.
    auto factory = ComPtr<IDispatch>::Attach(made);
    IDispatch* object = nullptr;
    ASSERT_EQ(static_cast<extapi::IExtendedFactory*>(factory.get())->CreateInstance("ExamMenuDelegation", "", &object),
              S_OK);
    ASSERT_NE(object, nullptr);
    void* raw = nullptr;
    ASSERT_EQ(object->QueryInterface(extapi::IID_IExamMenuDelegation, &raw), S_OK);
    // QueryInterface added a reference of its own, so the one from CreateInstance is given back
    // here. That leaves menu as the fixture's only hold on the object, which is what lets a test
    // destroy the object by clearing menu.
    object->Release();
    menu = ComPtr<extapi::IExamMenuDelegation>::Attach(static_cast<extapi::IExamMenuDelegation*>(raw));
  }
  // The services are installed globally, so they are taken out again to keep one test's fakes from
  // reaching the next.
  void TearDown() override { extapi::SetExamMenuServices(nullptr); }

  HRESULT Activate(const std::string& menuID, const std::string& selection) {
    return menu->ActivateExamMenuItem(menuID, selection);
  }
  // Usable from the end of SetUp, as the handler is made together with the object, which lets a
  // test set refusals before its first command. It must not be called once the object has been
  // released.
  FakeHandler& Handler() { return *services->handler; }

  // Members are destroyed in reverse order, so menu goes first and services last. The report
  // manager writes into a list inside services and relies on that order.
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<FakeAdaptor> adaptor = std::make_shared<FakeAdaptor>();
  ComPtr<extapi::IExamMenuDelegation> menu;
};

// The menu of MenuJsonWithSectionsSubmenuAndTrailingSeparator as the page
// gets it: jsoncpp's styled stream writer, tab indented, members by name.
const char* const kGoldenMenu =
    "{\n"
    "\t\"menu\" : \n"
    "\t{\n"
    "\t\t\"sections\" : \n"
    "\t\t[\n"
    "\t\t\t{\n"
    "\t\t\t\t\"items\" : \n"
    "\t\t\t\t[\n"
    "\t\t\t\t\t{\n"
    "\t\t\t\t\t\t\"checked\" : false,\n"
    "\t\t\t\t\t\t\"disabled\" : false,\n"
    "\t\t\t\t\t\t\"id\" : \"SHOWREPORT\",\n"
    "\t\t\t\t\t\t\"label\" : \"Show report\"\n"
    "\t\t\t\t\t},\n"
    "\t\t\t\t\t{\n"
    "\t\t\t\t\t\t\"checked\" : true,\n"
    "\t\t\t\t\t\t\"disabled\" : true,\n"
    "\t\t\t\t\t\t\"id\" : \"VIEWEXAMNOTES\",\n"
    "\t\t\t\t\t\t\"label\" : \"Exam notes\"\n"
    "\t\t\t\t\t}\n"
    "\t\t\t\t]\n"
    "\t\t\t},\n"
    "\t\t\t{\n"
    "\t\t\t\t\"items\" : \n"
    "\t\t\t\t[\n"
    "\t\t\t\t\t{\n"
    "\t\t\t\t\t\t\"checked\" : false,\n"
    "\t\t\t\t\t\t\"disabled\" : false,\n"
    "\t\t\t\t\t\t\"id\" : \"-1\",\n"
    "\t\t\t\t\t\t\"label\" : \"Send to\",\n"
    "\t\t\t\t\t\t\"plugInItem\" : true,\n"
    "\t\t\t\t\t\t\"sections\" : \n"
    "\t\t\t\t\t\t[\n"
    "\t\t\t\t\t\t\t{\n"
    "\t\t\t\t\t\t\t\t\"items\" : \n"
    "\t\t\t\t\t\t\t\t[\n"
    "\t\t\t\t\t\t\t\t\t{\n"
    "\t\t\t\t\t\t\t\t\t\t\"checked\" : false,\n"
    "\t\t\t\t\t\t\t\t\t\t\"disabled\" : false,\n"
    "\t\t\t\t\t\t\t\t\t\t\"id\" : \"4100\",\n"
    "\t\t\t\t\t\t\t\t\t\t\"label\" : \"Node \\\"A\\\"\",\n"
    "\t\t\t\t\t\t\t\t\t\t\"plugInItem\" : true\n"
    "\t\t\t\t\t\t\t\t\t}\n"
    "\t\t\t\t\t\t\t\t]\n"
    "\t\t\t\t\t\t\t}\n"
    "\t\t\t\t\t\t]\n"
    "\t\t\t\t\t}\n"
    "\t\t\t\t]\n"
    "\t\t\t}\n"
    "\t\t]\n"
    "\t}\n"
    "}\n";

// Each separator closes a section even if nothing is in it, so two separators give two empty
// sections. What follows the last separator is empty and adds no third one.
const char* const kGoldenSeparatorsOnly =
    "{\n"
    "\t\"menu\" : \n"
    "\t{\n"
    "\t\t\"sections\" : \n"
    "\t\t[\n"
    "\t\t\t{\n"
    "\t\t\t\t\"items\" : []\n"
    "\t\t\t},\n"
    "\t\t\t{\n"
    "\t\t\t\t\"items\" : []\n"
    "\t\t\t}\n"
    "\t\t]\n"
    "\t}\n"
    "}\n";

// The only shared selection with an OrganizationId; the refusals "export?ORG" and
// "patient?27106ORG" depend on it.
const std::string kOneExam = R"({"exams": [{"ExamKey": "E1", "PatientKey": "P1", "OrganizationId": "ORG"}]})";
const std::string kTwoExamsOnePatient =
    R"({"exams": [{"ExamKey": "E1", "PatientKey": "P1"}, {"ExamKey": "E2", "PatientKey": "P1"}]})";
// Commands limited to one patient have to turn this selection down, while linking and unlinking
// accept it.
const std::string kTwoPatients =
    R"({"exams": [{"ExamKey": "E1", "PatientKey": "P1"}, {"ExamKey": "E2", "PatientKey": "P2"}]})";

// Covers how the primary exam is recognised, with the name and value matched regardless of case
// and surrounding spaces, and which input gives no exams at all. Unreadable or wrongly shaped text
// has to end in an empty selection and not in an exception.
TEST(SelectedExams, PrimaryExamAndItsIndex) {
  struct Case {
    const char* what;
    std::string text;
    size_t exams;
    // Counts positions among the exams that were kept, not among the elements of the array. In
    // EmptyElementBefore the marked element is the second in the text, but the empty one before it
    // is dropped, so the index is 0.
    size_t primary;
    std::string primaryKey;
  } cases[] = {
      {"PrimaryInLowerCase", R"({"exams": [{"ExamKey": "A"}, {"ExamKey": "B", "PrimaryExam": "true"}]})", 2, 1, "B"},
      {"PrimaryAsJsonTrue", R"({"exams": [{"ExamKey": "A"}, {"ExamKey": "B", " primaryexam ": true}]})", 2, 1, "B"},
      {"NoPrimaryMeansTheFirst", R"({"exams": [{"ExamKey": "A"}, {"ExamKey": "B", "PrimaryExam": "no"}]})", 2, 0, "A"},
      {"LaterPrimaryWins",
       R"({"exams": [{"ExamKey": "A", "PrimaryExam": "TRUE"}, {"ExamKey": "B", "PrimaryExam": "TRUE"}]})", 2, 1, "B"},
      // Elements that give no exam do not shift the primary onto another one.
      {"EmptyElementBefore", R"({"exams": [{}, {"ExamKey": "A", "PrimaryExam": "TRUE"}, {"ExamKey": "B"}]})", 2, 0,
       "A"},
      {"OtherValuesBefore", R"({"exams": [7, null, "x", {"ExamKey": "A", "PrimaryExam": "TRUE"}]})", 1, 0, "A"},
      {"NotJson", "{\"exams\": [", 0, 0, ""},
      {"ExamsNotAnArray", R"({"exams": {"ExamKey": "A"}})", 0, 0, ""},
      {"RootNotAnObject", R"([{"ExamKey": "A"}])", 0, 0, ""},
      {"TooDeep", "{\"exams\": [{\"ExamKey\": " + std::string(200, '[') + std::string(200, ']') + "}]}", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const extapi::SelectedExams selection = extapi::ReadSelectedExams(c.text);
    // Fatal, because the lines below index into exams; a wrong size ends the test here along with
    // the remaining cases.
    ASSERT_EQ(selection.exams.size(), c.exams);
    EXPECT_EQ(selection.Usable(), c.exams != 0);
    // With no exams there is nothing at the primary index, so looking it up would read past the
    // end of the list.
    if (c.exams == 0) continue;
    EXPECT_EQ(selection.primary, c.primary);
    EXPECT_EQ(selection.exams[selection.primary]->GetKey(), c.primaryKey);
  }
}

// Member names are trimmed as well as values, so " ExamKey " still sets the exam key. A value that
// is not a string is stored as its JSON text.
TEST(SelectedExams, ValuesAreTrimmedAndNonTextKeepsItsJson) {
  const extapi::SelectedExams selection =
      extapi::ReadSelectedExams(R"({"exams": [{" ExamKey ": "  E1\t", "Count": 3, "Flags": [1, 2], "Note": null}]})");
  ASSERT_EQ(selection.exams.size(), 1u);
  const ExamQueryRecord& record = selection.exams[0]->GetRecord();
  EXPECT_EQ(record.GetExamKey(), "E1");
  EXPECT_EQ(record.GetField("Count"), "3");
  // The array is written in the tab-indented style over several lines, without a newline at the
  // end.
  EXPECT_EQ(record.GetField("Flags"), "[\n\t1,\n\t2\n]");
  EXPECT_EQ(record.GetField("Note"), "null");
}

TEST_F(ExamMenuDelegationTest, MenuJsonWithSectionsSubmenuAndTrailingSeparator) {
  services->menu.AppendItem("Show report", CExamMenuDelegation::kShowReport);
  // Grayed and Checked come out as "disabled" and "checked" in the JSON, both true for this item
  // and both false for the one before.
  services->menu.AppendItem("Exam notes", CExamMenuDelegation::kViewExamNotes, MenuEntry::Grayed | MenuEntry::Checked);
  services->menu.AppendSeparator();
  // A submenu has no command of its own: the golden text gives it the id "-1" and nested
  // "sections" instead. The returned reference is filled before anything more is appended to the
  // outer menu.
  MenuModel& sendTo = services->menu.AppendSubmenu("Send to");
  sendTo.AppendItem("Node \"A\"", 4100);
  // A separator at the end adds no empty section, neither here in the submenu nor below in the
  // outer menu.
  sendTo.AppendSeparator();
  services->menu.AppendSeparator();
  std::string json;
  ASSERT_EQ(menu->GetExamMenuItems(kTwoExamsOnePatient, &json), S_OK);
  EXPECT_EQ(adaptor->errorCode, 0);
  // Neither exam is marked as primary, so the first one is used. The host is still given both, as
  // the next check on preparedFor shows.
  EXPECT_EQ(services->primaryKey, "E1");
  EXPECT_EQ(adaptor->preparedFor, 2u);
  EXPECT_EQ(json, kGoldenMenu);
}

// The same object is asked three times with a changing menu, so this also shows that nothing is
// kept from an earlier answer.
TEST_F(ExamMenuDelegationTest, MenuEdgeShapes) {
  std::string json;
  ASSERT_EQ(menu->GetExamMenuItems(kOneExam, &json), S_OK);
  EXPECT_EQ(json, "{\n\t\"menu\" : null\n}\n");  // no entries

  services->menu.AppendSeparator();
  services->menu.AppendSeparator();
  ASSERT_EQ(menu->GetExamMenuItems(kOneExam, &json), S_OK);
  EXPECT_EQ(json, kGoldenSeparatorsOnly);

  // The host's own item comes after what the client built.
  adaptor->plugInItem = "Plug-in";
  // The preparator still delivers the two separators, and the host's item is appended after them.
  // Its number 4500 appears as the id and the item is marked as a plug-in; only this fragment is
  // compared, not the whole text.
  ASSERT_EQ(menu->GetExamMenuItems(kOneExam, &json), S_OK);
  EXPECT_NE(json.find("\"id\" : \"4500\",\n\t\t\t\t\t\t\"label\" : \"Plug-in\",\n\t\t\t\t\t\t\"plugInItem\" : true"),
            std::string::npos)
      << json;
}

TEST_F(ExamMenuDelegationTest, MenuRefusals) {
  // A value the object would never write, so the last check can prove that a refused call leaves
  // the output string alone.
  std::string json = "unset";
  EXPECT_EQ(menu->GetExamMenuItems("not json", &json), S_FALSE);
  EXPECT_EQ(adaptor->errorCode, 17);
  EXPECT_EQ(adaptor->preparedFor, 0u);  // nothing was built
  services->prepares = false;
  // Replaces the 17 left by the first call with a code that neither refusal uses, so the 1000
  // below must come from the second call.
  adaptor->errorCode = 5;
  EXPECT_EQ(menu->GetExamMenuItems(kOneExam, &json), S_FALSE);
  EXPECT_EQ(adaptor->errorCode, 1000);
  EXPECT_EQ(adaptor->preparedFor, 1u);  // the host amended it all the same
  EXPECT_EQ(json, "unset");
}

struct CommandCase {
  // Also becomes part of the gtest test name, so it has to be unique in the table and made of
  // letters and digits only.
  const char* what;
  std::string menuID;
  std::string selection;
  // Questions the handler answers with no, in the spelling FakeHandler::Allowed receives.
  std::set<std::string> refused;
  HRESULT result;
  // In the table 17 goes with a selection that does not fit the command, 9 with a command the
  // client does not permit, and 0 with success.
  int errorCode;
  std::vector<std::string> calls;
};

// Each case runs as a test of its own with a new object and new fakes, so calls and refusals do
// not carry over between rows.
class CommandTable : public ExamMenuDelegationTest, public testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTable, RefusedOrCarriedOut) {
  const CommandCase& c = GetParam();
  Handler().refused = c.refused;
  // No row expects 42, so a row expecting 0 proves that success resets the code and does not
  // merely leave it untouched.
  adaptor->errorCode = 42;
  EXPECT_EQ(Activate(c.menuID, c.selection), c.result);
  EXPECT_EQ(adaptor->errorCode, c.errorCode);
  EXPECT_EQ(Handler().calls, c.calls);
  // Commands the delegation knows are settled without the host, whether they are carried out or
  // refused.
  EXPECT_TRUE(adaptor->executed.empty());
}

// E1 has availability "0" and E3 has none, and both are cached. E2 has "2" and is left out, which
// gives "cache E1 E3 ".
const std::string kCacheSelection =
    R"({"exams": [{"ExamKey": "E1", "ImageAvailability": "0"}, {"ExamKey": "E2", "ImageAvailability": "2"},
                  {"ExamKey": "E3"}]})";

// Refused rows expect an empty call list: the checks have to come before the handler is told to
// act. For linking and unlinking, one refused exam stops the command for the whole selection. A
// command may be given by name or by number, as 27113 and DELETEEXAM both delete. The last
// argument names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandTable,
    testing::Values(
        CommandCase{"ShowReport", "SHOWREPORT", kOneExam, {}, S_OK, 0, {"report E1 "}},
        CommandCase{"ShowReportTwoExams", "SHOWREPORT", kTwoExamsOnePatient, {}, S_FALSE, 17, {}},
        CommandCase{"DeleteTwoExams", "DELETEEXAM", kTwoExamsOnePatient, {}, S_FALSE, 17, {}},
        CommandCase{"ExportOnePatient", "EXPORTVIADICOM", kTwoExamsOnePatient, {}, S_OK, 0, {"export E1 E2 "}},
        CommandCase{"ExportTwoPatients", "EXPORTVIADICOM", kTwoPatients, {}, S_FALSE, 17, {}},
        CommandCase{"CreateTwoPatients", "CREATEEXAM", kTwoPatients, {}, S_FALSE, 17, {}},
        CommandCase{"ExportNotAllowed", "EXPORTVIADICOM", kOneExam, {"export?ORG"}, S_FALSE, 9, {}},
        CommandCase{"EditPatientAsksThePatientMenu", "EDITPATIENT", kOneExam, {"patient?27106ORG"}, S_FALSE, 9, {}},
        CommandCase{"EditExamNotAllowed", "EDITEXAM", kOneExam, {"exam?27112"}, S_FALSE, 9, {}},
        CommandCase{"CacheOnlyWhatIsNotThere", "CACHEEXAM", kCacheSelection, {}, S_OK, 0, {"cache E1 E3 "}},
        CommandCase{"NameByIdentifier", "27113", kOneExam, {}, S_OK, 0, {"delete E1 "}},
        CommandCase{"AuditTrail", "VIEWAUDITTRAIL", kOneExam, {}, S_OK, 0, {"audit E1 "}},
        CommandCase{"LinkOneExam", "LINKEXAMS", kOneExam, {}, S_FALSE, 17, {}},
        CommandCase{"LinkRefusedForOne", "LINKEXAMS", kTwoPatients, {"link?E2"}, S_FALSE, 9, {}},
        CommandCase{"Link", "LINKEXAMS", kTwoPatients, {}, S_OK, 0, {"link E1 E2 "}},
        CommandCase{"UnlinkRefusedForOne", "UNLINKEXAMS", kTwoPatients, {"unlink?E1"}, S_FALSE, 9, {}},
        CommandCase{"Unlink", "UNLINKEXAMS", kTwoPatients, {}, S_OK, 0, {"unlink E1 E2 "}},
        CommandCase{"NoSelection", "SHOWREPORT", R"({"exams": []})", {}, S_FALSE, 17, {}},
        CommandCase{"MalformedSelection", "SHOWREPORT", "{", {}, S_FALSE, 17, {}}),
    [](const testing::TestParamInfo<CommandCase>& param) { return std::string(param.param.what); });

// COMPLETEEXAM fails on 0 and 1 and succeeds on 3 and -1, so the result is not simply tested for
// being positive. LINKEXAMS with 2 succeeds although succeed is false, since that flag counts only
// for commands with a bool result, such as BEGINEXAM.
TEST_F(ExamMenuDelegationTest, HandlerResultsDecideSuccess) {
  struct Case {
    const char* menuID;
    int numericResult;
    bool succeed;
    HRESULT result;
  } cases[] = {
      {"COMPLETEEXAM", 0, true, S_FALSE}, {"COMPLETEEXAM", 1, true, S_FALSE}, {"COMPLETEEXAM", 3, true, S_OK},
      {"COMPLETEEXAM", -1, true, S_OK},   {"LINKEXAMS", 1, true, S_FALSE},    {"LINKEXAMS", 2, false, S_OK},
      {"BEGINEXAM", 0, false, S_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.menuID) + " " + std::to_string(c.numericResult));
    // All rows share one handler, so both results are set each time, including the one the command
    // does not use.
    Handler().numericResult = c.numericResult;
    Handler().succeed = c.succeed;
    // LINKEXAMS needs at least two exams; with one it would stop at the selection check with 17
    // and never reach the handler's result.
    EXPECT_EQ(Activate(c.menuID, std::string(c.menuID) == "LINKEXAMS" ? kTwoPatients : kOneExam), c.result);
    EXPECT_EQ(adaptor->errorCode, c.result == S_OK ? 0 : 1000);
  }
}

TEST_F(ExamMenuDelegationTest, UnknownCommandsGoToTheHost) {
  const std::string selection = R"({"exams": [{"ExamKey": "A"}, {"ExamKey": "B", "PrimaryExam": "TRUE"}]})";
  // A plug-in item: no check here.
  EXPECT_EQ(Activate("4500", selection), S_OK);
  // Has to stand before the next commands, because their questions are added to the same set.
  EXPECT_TRUE(Handler().asked.empty());
  // Another number, and a name in the wrong case (which reads as 0): the
  // client's check first.
  EXPECT_EQ(Activate("123abc", selection), S_OK);
  EXPECT_EQ(Activate("showreport", selection), S_OK);
  EXPECT_EQ(Handler().asked, (std::set<std::string>{"exam?123", "exam?0"}));
  // Each row holds the command number, the primary index and the exam keys. The text "123abc"
  // arrives as 123, the index is 1 because B is marked, and the host gets the whole selection.
  EXPECT_EQ(adaptor->executed, (std::vector<std::vector<std::string>>{
                                   {"4500", "1", "A B "}, {"123", "1", "A B "}, {"0", "1", "A B "}}));
  EXPECT_TRUE(Handler().calls.empty());
  adaptor->executeResult = false;
  // A refusal by the host is reported with the same code as a failed handler call.
  EXPECT_EQ(Activate("4501", selection), S_FALSE);
  EXPECT_EQ(adaptor->errorCode, 1000);
}

TEST_F(ExamMenuDelegationTest, CommandRunsOnTheExamThePrimaryElementGave) {
  const std::string selection = R"({"exams": [{}, {"ExamKey": "A", "PrimaryExam": "TRUE"}, {"ExamKey": "B"}]})";
  // The empty element gives no exam, so this counts as a selection of one, and the command runs on
  // A although A stands second in the array.
  EXPECT_EQ(Activate("CANCELEXAM", R"({"exams": [{}, {"ExamKey": "A", "PrimaryExam": "TRUE"}]})"), S_OK);
  EXPECT_EQ(Activate("4500", selection), S_OK);
  EXPECT_EQ(Handler().calls, std::vector<std::string>{"cancel A "});
  // The host indexes into the exams it is given, so it needs 0, the place of A in that list, and
  // not 1, its place in the JSON.
  EXPECT_EQ(adaptor->executed.at(0).at(1), "0");
}

TEST_F(ExamMenuDelegationTest, LinkWarningsAskTheUser) {
  TestSupport::FakeUiHost ui;
  services->warnable = {"E2+link", "E1+unlink"};
  // The answers are used in order: Cancel for the link warning, OK for the unlink warning.
  ui.AnswerMessageBoxes({kAnswerCancel, kAnswerOk});
  adaptor->errorCode = 42;
  // Only E2 is marked for linking and only E1 for unlinking, so one such exam anywhere in the
  // selection is enough to bring up the box.
  EXPECT_EQ(Activate("LINKEXAMS", kTwoPatients), S_FALSE);
  EXPECT_EQ(adaptor->errorCode, 0);  // a cancelled warning is no error
  EXPECT_TRUE(Handler().calls.empty());
  EXPECT_EQ(Activate("UNLINKEXAMS", kTwoPatients), S_OK);
  EXPECT_EQ(Handler().calls, std::vector<std::string>{"unlink E1 E2 "});
  ASSERT_EQ(ui.MessageBoxes().size(), 2u);
  EXPECT_EQ(ui.MessageBoxes()[0].text, "message " + std::to_string(CExamMenuDelegation::kLinkWarning));
  EXPECT_EQ(ui.MessageBoxes()[0].buttons, MessageBoxButtons::OkCancel);
  EXPECT_EQ(ui.MessageBoxes()[1].text, "message " + std::to_string(CExamMenuDelegation::kUnlinkWarning));
  services->warnable.clear();
  EXPECT_EQ(Activate("LINKEXAMS", kTwoPatients), S_OK);  // nothing to warn of: no box
  // The count covers the whole test, so two means that the last command added no box.
  EXPECT_EQ(ui.MessageBoxes().size(), 2u);
}

TEST_F(ExamMenuDelegationTest, ReportDialogsAreLetGoWhileTheManagerLives) {
  ASSERT_TRUE(services->release);
  services->release("report-E1");
  EXPECT_EQ(services->released, std::vector<std::string>{"report-E1"});
  // Drops the last reference, which destroys the object and its report manager. The list of
  // released names belongs to services and can still be read, but Handler() can no longer be used.
  menu = ComPtr<extapi::IExamMenuDelegation>();
  services->release("late");  // after the object is gone: reaches nobody
  EXPECT_EQ(services->released, std::vector<std::string>{"report-E1"});
}

TEST_F(ExamMenuDelegationTest, ObjectComesBackWhenThePageRefusesIt) {
  // Declared before the factory, so the page is still there when the factory is released at the
  // end of the test.
  struct RefusingPage : BrowserPage {
    bool AddScriptObject(IDispatch*, const std::string&, const GUID&, const GUID&, int, int) override { return false; }
  } page;
  IDispatch* made = nullptr;
  ASSERT_EQ(extapi::CreateFactory(adaptor, &page, &made), S_OK);
  auto factory = ComPtr<IDispatch>::Attach(made);
  IDispatch* object = nullptr;
  // The page's refusal is not treated as an error: the caller still gets the object, and with it a
  // reference that it has to release itself.
  EXPECT_EQ(static_cast<extapi::IExtendedFactory*>(factory.get())->CreateInstance("ExamMenuDelegation", "", &object),
            S_OK);
  EXPECT_EQ(adaptor->errorCode, 0);
  ASSERT_NE(object, nullptr);
  object->Release();
}

}  // namespace
