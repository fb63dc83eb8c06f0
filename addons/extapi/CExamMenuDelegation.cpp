/*
 * Builds an exam context menu for a page and carries out the item picked from it. Both calls parse
 * the selection JSON, require it to be usable and report problems through the adaptor's error code
 * along with S_FALSE. Activation resolves the item to a command id, which Carry checks against the
 * selection and the enabled state before calling the handler or, for ids it has no case for, the
 * adaptor. Create must obtain both the handler and the report manager, because later calls use
 * them without a null check.
 */
#include "addons/extapi/CExamMenuDelegation.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>

#include "addons/extapi/ExamMenuJson.h"
#include "addons/extapi/Internals/ScriptCall.h"
#include "addons/extapi/SelectedExams.h"
#include "platform/UiHost.h"
#include "soloframe/Framework/DataAdaptor.h"

namespace extapi {

using namespace Platform;
using namespace ExtendedErrorCode;

namespace {

// How many exams a command takes.
enum class Takes { One, OnePatient, Any, TwoOrMore };

struct Command {
  const char* name;
  int id;
  Takes exams;
};

// The one source for both directions: Create fills the name-to-id map from it and CommandNames the
// id-to-name map used for the JSON. Ids and names must be unique, since emplace ignores a repeated
// key. A new row also needs a case in Carry, or the command goes to the adaptor.
const Command kCommands[] = {
    {"VIEWEXAMNOTES", CExamMenuDelegation::kViewExamNotes, Takes::One},
    {"SHOWREPORT", CExamMenuDelegation::kShowReport, Takes::One},
    {"EXPORTVIADICOM", CExamMenuDelegation::kExportViaDicom, Takes::OnePatient},
    {"CACHEEXAM", CExamMenuDelegation::kCacheExam, Takes::Any},
    {"EDITPATIENT", CExamMenuDelegation::kEditPatient, Takes::Any},
    {"CREATEEXAM", CExamMenuDelegation::kCreateExam, Takes::OnePatient},
    {"EDITEXAM", CExamMenuDelegation::kEditExam, Takes::One},
    {"DELETEEXAM", CExamMenuDelegation::kDeleteExam, Takes::One},
    {"CANCELEXAM", CExamMenuDelegation::kCancelExam, Takes::One},
    {"DETACHSTUDY", CExamMenuDelegation::kDetachStudy, Takes::One},
    {"BEGINEXAM", CExamMenuDelegation::kBeginExam, Takes::One},
    {"COMPLETEEXAM", CExamMenuDelegation::kCompleteExam, Takes::One},
    {"UNLINKEXAMS", CExamMenuDelegation::kUnlinkExams, Takes::Any},
    {"LINKEXAMS", CExamMenuDelegation::kLinkExams, Takes::TwoOrMore},
    {"VIEWAUDITTRAIL", CExamMenuDelegation::kViewAuditTrail, Takes::One},
};

// Plug-in items of the host: no check here, the host's command checks them.
constexpr int kFirstPlugInCommand = 4024;
// Both ends belong to the range: 4024 and 5023 skip the handler's check in IsEnabled, 5024 does
// not.
constexpr int kLastPlugInCommand = 5023;

// Null means the id has no row in the table, so Carry applies no rule about the number of exams or
// the patient.
const Command* CommandOf(int id) {
  for (const Command& command : kCommands) {
    if (command.id == id) return &command;
  }
  return nullptr;
}

const std::map<int, std::string>& CommandNames() {
  static const std::map<int, std::string> names = [] {
    std::map<int, std::string> made;
    for (const Command& command : kCommands) made.emplace(command.id, command.name);
    return made;
  }();
  return names;
}

// The leading decimal number of the text (after blanks, with a sign); 0
// when there is none or it does not fit.
int LeadingNumber(const std::string& text) {
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  const long number = std::strtol(text.c_str(), nullptr, 10);
  // The range check matters where long is wider than int. "4030x" gives 4030, while "abc" and
  // "99999999999" both give 0.
  if (errno != 0 || number < INT_MIN || number > INT_MAX) return 0;
  return static_cast<int>(number);
}

// The pointers are borrowed from the selection, which must outlive the returned vector.
std::vector<SExam*> Pointers(const SelectedExams& selection) {
  std::vector<SExam*> exams;
  for (const auto& exam : selection.exams) exams.push_back(exam.get());
  return exams;
}

std::vector<ExamQueryRecord> Records(const SelectedExams& selection) {
  std::vector<ExamQueryRecord> records;
  for (const auto& exam : selection.exams) records.push_back(exam->GetRecord());
  return records;
}

std::mutex servicesLock;
std::shared_ptr<ExamMenuServices> installedServices;

}  // namespace

void SetExamMenuServices(std::shared_ptr<ExamMenuServices> services) {
  std::lock_guard<std::mutex> guard(servicesLock);
  installedServices = std::move(services);
}

// Returns a shared copy, so an object made with these services keeps them alive even after others
// are installed.
std::shared_ptr<ExamMenuServices> GetExamMenuServices() {
  std::lock_guard<std::mutex> guard(servicesLock);
  return installedServices;
}

const InterfaceInfo& IExamMenuDelegationInfo() {
  static const InterfaceInfo info{IID_IExamMenuDelegation,
                                  "IExamMenuDelegation",
                                  {{DISPID_GetExamMenuItems, "GetExamMenuItems"},
                                   {DISPID_ActivateExamMenuItem, "ActivateExamMenuItem"}}};
  return info;
}

// Hands the name of a closed report dialog to the manager while one is
// attached; the manager is detached before it is destroyed, so a dialog
// that closes with it, or later, reaches nobody.
class CExamMenuDelegation::ReleaseRelay {
 public:
  void Attach(ReportDlgMgr* manager) { manager_ = manager; }
  void Release(const std::string& dialogName) {
    if (manager_ != nullptr) manager_->ReleaseReportDlg(dialogName);
  }

 private:
  ReportDlgMgr* manager_ = nullptr;
};

CExamMenuDelegation::CExamMenuDelegation() : moduleLock_(ModuleLocks()) {}

CExamMenuDelegation* CExamMenuDelegation::Create() {
  std::shared_ptr<ExamMenuServices> services = GetExamMenuServices();
  if (!services) return nullptr;
  CExamMenuDelegation* made = new (std::nothrow) CExamMenuDelegation();
  if (made == nullptr) return nullptr;
  // Taken before the parts are made, so that the Release at the end destroys a half-built object
  // through its destructor.
  made->AddRef();
  try {
    made->services_ = services;
    made->handler_ = services->CreateExamMenuHandler();
    made->relay_ = std::make_shared<ReleaseRelay>();
    // The callback holds only a weak pointer. A dialog that outlives this object finds the relay
    // gone and does nothing.
    std::weak_ptr<ReleaseRelay> relay = made->relay_;
    made->reports_ = services->CreateReportDlgMgr([relay](const std::string& dialogName) {
      if (auto alive = relay.lock()) alive->Release(dialogName);
    });
    // The manager is attached only when both parts exist. A missing part and a caught exception
    // both end at the Release below and give null.
    if (made->handler_ && made->reports_) {
      made->relay_->Attach(made->reports_.get());
      for (const Command& command : kCommands) made->commands_.emplace(command.name, command.id);
      return made;
    }
  } catch (const std::exception&) {
  }
  made->Release();
  return nullptr;
}

CExamMenuDelegation::~CExamMenuDelegation() {
  // Detaching comes first, so dialogs that close while the manager is being destroyed do not call
  // back into it. The relay is null when creation failed before it was made.
  if (relay_) relay_->Attach(nullptr);
  reports_.reset();
  relay_.reset();
  handler_.reset();
  commands_.clear();
}

HRESULT CExamMenuDelegation::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // IUnknown is answered through the same base as IDispatch, so a caller gets the same pointer
  // each time, as COM identity requires. ISupportErrorInfo is a second base and needs its own
  // cast.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IExamMenuDelegation) {
    *object = static_cast<IExamMenuDelegation*>(this);
  } else if (iid == IID_ISupportErrorInfo) {
    *object = static_cast<ISupportErrorInfo*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t CExamMenuDelegation::AddRef() { return references_.Add(); }

uint32_t CExamMenuDelegation::Release() { return references_.Release([this] { delete this; }); }

HRESULT CExamMenuDelegation::GetIDsOfNames(const std::string& name, DISPID* id) {
  return IExamMenuDelegationInfo().IdOfName(name, id);
}

HRESULT CExamMenuDelegation::Invoke(DISPID id, REFIID, uint32_t, uint16_t, std::vector<Variant>& args,
                                    Variant* result) {
  if (id == DISPID_GetExamMenuItems) {
    const std::string* selection = TextArgument(args, 0, 1);
    if (selection == nullptr) return DISP_E_TYPEMISMATCH;
    std::string menu;
    const HRESULT answer = GetExamMenuItems(*selection, &menu);
    // On failure the menu is still empty, so the script receives an empty string rather than an
    // unset result.
    if (result) *result = Variant(std::move(menu));
    return answer;
  }
  if (id == DISPID_ActivateExamMenuItem) {
    const std::string* menuID = TextArgument(args, 0, 2);
    const std::string* selection = TextArgument(args, 1, 2);
    if (menuID == nullptr || selection == nullptr) return DISP_E_TYPEMISMATCH;
    return ActivateExamMenuItem(*menuID, *selection);
  }
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT CExamMenuDelegation::GetExamMenuItems(const std::string& selectedExamsJSON, std::string* pResult) {
  if (pResult == nullptr) return E_POINTER;
  if (!adaptor_) return S_FALSE;
  // Clears the error of an earlier call, so that a code read afterwards belongs to this one.
  adaptor_->SetErrorCode(None);
  const SelectedExams selection = ReadSelectedExams(selectedExamsJSON);
  if (!selection.Usable()) {
    adaptor_->SetErrorCode(InvalidInput);
    return S_FALSE;
  }
  // These raw pointers stay valid because the selection lives until the method returns.
  std::vector<SExam*> exams = Pointers(selection);
  MenuModel menu;
  bool prepared = false;
  // Without a preparator, prepared stays false and the call ends as Failed.
  if (std::unique_ptr<ExamItemMenuPreparator> preparator = services_->CreateMenuPreparator(*reports_, *handler_))
    prepared = preparator->Prepare(*exams[selection.primary], false, exams, menu);
  // Runs before the JSON is written, so items the adaptor changes in the menu reach the page. It
  // is also called when preparation failed; that failure is reported afterwards.
  adaptor_->PrepareExamMenu(exams, &menu);
  if (!prepared) {
    adaptor_->SetErrorCode(Failed);
    return S_FALSE;
  }
  *pResult = WriteExamMenuJson(menu, CommandNames());
  return S_OK;
}

HRESULT CExamMenuDelegation::ActivateExamMenuItem(const std::string& menuID, const std::string& selectedExamsJSON) {
  if (!adaptor_) return S_FALSE;
  adaptor_->SetErrorCode(None);
  const auto named = commands_.find(menuID);
  // An exact name wins, otherwise the text is read as a number: "DELETEEXAM" gives 27113, "4030"
  // gives 4030, and an unknown name such as "deleteexam" gives 0.
  const int commandID = named != commands_.end() ? named->second : LeadingNumber(menuID);
  const SelectedExams selection = ReadSelectedExams(selectedExamsJSON);
  Outcome outcome = Outcome::Invalid;
  // Carry indexes the selection without checking it, so it may only be called with a usable one.
  // Otherwise the outcome stays Invalid.
  if (selection.Usable()) outcome = Carry(commandID, selection);
  switch (outcome) {
    case Outcome::Succeeded:
      return S_OK;
    case Outcome::Cancelled:
      // A cancelled warning gives S_FALSE without an error code, which lets the page tell it from
      // a failure.
      return S_FALSE;
    case Outcome::NotAllowed:
      adaptor_->SetErrorCode(CommandNotAllowed);
      return S_FALSE;
    case Outcome::Invalid:
      adaptor_->SetErrorCode(InvalidInput);
      return S_FALSE;
    case Outcome::Failed:
      break;
  }
  adaptor_->SetErrorCode(Failed);
  return S_FALSE;
}

// Picks the check that fits the command: export and patient editing depend on the organization
// alone, plug-in ids always pass, and the rest, unknown ids included, are put to the handler with
// the full record.
bool CExamMenuDelegation::IsEnabled(int commandID, const ExamQueryRecord& record) {
  if (commandID == kExportViaDicom) return handler_->IsExportDICOMEnabled(record.GetOrganizationId());
  if (commandID == kEditPatient) return handler_->IsPatientMenuEnabled(kEditPatient, record.GetOrganizationId());
  if (commandID >= kFirstPlugInCommand && commandID <= kLastPlugInCommand) return true;
  return handler_->IsExamMenuEnabled(commandID, record);
}

bool CExamMenuDelegation::ConfirmLinkWarning(const SelectedExams& selection, bool link) {
  for (const auto& exam : selection.exams) {
    // The first exam that calls for a warning decides. One box is shown for the whole selection,
    // and its answer is returned without looking at the remaining exams.
    if (!services_->IsLinkUnlinkWarnable(exam->GetRecord(), link)) continue;
    const std::string text = services_->LoadMessage(link ? kLinkWarning : kUnlinkWarning);
    return ShowMessageBox(text, MessageBoxButtons::OkCancel, MessageBoxIcon::None) == kAnswerOk;
  }
  return true;
}

// Checks run from the selection to the permission: a wrong number of exams or mixed patients gives
// Invalid before the handler is asked whether the command is enabled.
CExamMenuDelegation::Outcome CExamMenuDelegation::Carry(int commandID, const SelectedExams& selection) {
  const Command* command = CommandOf(commandID);
  const size_t count = selection.exams.size();
  const SExam& primary = *selection.exams[selection.primary];
  const ExamQueryRecord& record = primary.GetRecord();
  if (command != nullptr && command->exams == Takes::One && count >= 2) return Outcome::Invalid;
  if (command != nullptr && command->exams == Takes::OnePatient) {
    for (const auto& exam : selection.exams) {
      if (exam->GetPatientKey() != selection.exams.front()->GetPatientKey()) return Outcome::Invalid;
    }
  }
  // Only the primary exam is checked here. Linking and unlinking check each selected exam again in
  // their own cases.
  if (!IsEnabled(commandID, record)) return Outcome::NotAllowed;

  auto done = [](bool succeeded) { return succeeded ? Outcome::Succeeded : Outcome::Failed; };
  switch (commandID) {
    case kViewExamNotes:
      return done(handler_->HandleShowExamNotes(record, *reports_, nullptr));
    case kShowReport:
      return done(handler_->HandleShowReport(record, *reports_));
    case kExportViaDicom:
      return done(handler_->HandleExportDICOM(Records(selection), false, services_->GetMainWindow()));
    case kCacheExam: {
      // Only exams with image availability 0 are passed on: for the values 0, 2, 0 the handler
      // gets two records. If none has 0, it is still called, with an empty list.
      std::vector<ExamQueryRecord> uncached;
      for (const auto& exam : selection.exams) {
        if (exam->GetImageAvailability() == 0) uncached.push_back(exam->GetRecord());
      }
      return done(handler_->HandleCacheExam(uncached));
    }
    case kEditPatient:
      return done(handler_->HandleEditPatient(record));
    case kCreateExam:
      return done(handler_->HandleCreateExam(record));
    case kEditExam:
      return done(handler_->HandleEditExam(record));
    case kDeleteExam:
      return done(handler_->HandleDeleteExam(record));
    case kCancelExam:
      return done(handler_->HandleCancelExam(record));
    case kDetachStudy:
      return done(handler_->HandleDetachStudy(record, *reports_));
    case kBeginExam:
      return done(handler_->HandleBeginExam(record));
    case kCompleteExam: {
      const int result = handler_->HandleCompleteExam(record);
      // The handler answers with a number here, and both 0 and 1 count as failure.
      return done(result != 0 && result != 1);
    }
    case kUnlinkExams:
      for (const auto& exam : selection.exams) {
        if (!handler_->IsUnLinkExamEnabled(exam->GetRecord())) return Outcome::NotAllowed;
      }
      // Asked only after every exam has passed the check, so the user is not warned about a
      // command that would then be refused.
      if (!ConfirmLinkWarning(selection, false)) return Outcome::Cancelled;
      return done(handler_->HandleUnLinkExams(Records(selection), std::string()));
    case kLinkExams:
      // The table's TwoOrMore is enforced here, after the enabled check, so a single exam gives
      // NotAllowed if linking is disabled for it and Invalid otherwise.
      if (count < 2) return Outcome::Invalid;
      for (const auto& exam : selection.exams) {
        if (!handler_->IsLinkExamEnabled(exam->GetRecord())) return Outcome::NotAllowed;
      }
      if (!ConfirmLinkWarning(selection, true)) return Outcome::Cancelled;
      // Only the result 2 counts as success; any other value becomes Failed.
      return done(handler_->HandleLinkExams(Records(selection)) == 2);
    case kViewAuditTrail:
      return done(handler_->HandleAuditTrail(DataAdaptor::ExamQueryRecordToExam(record), nullptr));
    default: {
      std::vector<SExam*> exams = Pointers(selection);
      // The adaptor gets the whole selection and the position of the primary exam in it, since the
      // exams are passed in their selected order.
      return done(adaptor_->ExecuteExamMenuCommand(exams, commandID, static_cast<int>(selection.primary)));
    }
  }
}

HRESULT CExamMenuDelegation::InterfaceSupportsErrorInfo(REFIID iid) {
  return iid == IID_IExamMenuDelegation ? S_OK : S_FALSE;
}

}  // namespace extapi
