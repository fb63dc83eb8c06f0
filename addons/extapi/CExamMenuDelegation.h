// The page's exam-menu object ("ExamMenuDelegation"): builds the client's
// exam context menu for the exams a work-list page selected, hands it to
// the page as JSON, and carries out the command the user picks there with
// the client's exam-menu handler. Commands the client does not know
// (plug-in items, ids 4024 to 5023 among them) go to the host's
// ExecuteExamMenuCommand, which owns them and their checks.
//
// Made with the viewer's ExamMenuServices (none installed: it cannot be
// made). It owns its handler and report-dialog manager; report dialogs that
// close after it is gone are let go by nobody. Shares the adaptor with its
// factory. Single-threaded: the user-interface thread; the warnings before
// linking and unlinking are modal message boxes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "addons/extapi/ExamMenuServices.h"
#include "addons/extapi/ExtapiInterfaces.h"
#include "addons/extapi/ExtapiModule.h"
#include "addons/extapi/ExtendedAdaptor.h"

namespace extapi {

struct SelectedExams;

class EXTAPI_EXPORT CExamMenuDelegation : public IExamMenuDelegation, public Platform::ISupportErrorInfo {
 public:
  // Command ids of the client's exam menu.
  static constexpr int kViewExamNotes = 27102;
  static constexpr int kShowReport = 27103;
  static constexpr int kExportViaDicom = 27104;
  static constexpr int kCacheExam = 27105;
  static constexpr int kEditPatient = 27106;
  static constexpr int kCreateExam = 27111;
  static constexpr int kEditExam = 27112;
  static constexpr int kDeleteExam = 27113;
  static constexpr int kCancelExam = 27114;
  static constexpr int kDetachStudy = 27115;
  static constexpr int kBeginExam = 27117;
  static constexpr int kCompleteExam = 27118;
  static constexpr int kUnlinkExams = 27120;
  static constexpr int kLinkExams = 27121;
  static constexpr int kViewAuditTrail = 27302;
  // Messages of the catalogue shown before linking and unlinking.
  static constexpr uint32_t kLinkWarning = 0xC0030077;
  static constexpr uint32_t kUnlinkWarning = 0xC0030078;

  // A new object with one reference, or null when the installed services
  // cannot make its parts (or none are installed).
  static CExamMenuDelegation* Create();
  void SetAdaptor(std::shared_ptr<ExtendedAdaptor> adaptor) { adaptor_ = std::move(adaptor); }

  HRESULT QueryInterface(Platform::REFIID iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT GetIDsOfNames(const std::string& name, DISPID* id) override;
  HRESULT Invoke(DISPID id, Platform::REFIID reserved, uint32_t lcid, uint16_t flags,
                 std::vector<Platform::Variant>& args, Platform::Variant* result) override;

  HRESULT GetExamMenuItems(const std::string& selectedExamsJSON, std::string* pResult) override;
  HRESULT ActivateExamMenuItem(const std::string& menuID, const std::string& selectedExamsJSON) override;

  HRESULT InterfaceSupportsErrorInfo(Platform::REFIID iid) override;

 private:
  class ReleaseRelay;
  // What a command came to.
  enum class Outcome { Succeeded, Failed, NotAllowed, Invalid, Cancelled };

  CExamMenuDelegation();
  ~CExamMenuDelegation() override;

  Outcome Carry(int commandID, const SelectedExams& selection);
  bool IsEnabled(int commandID, const ExamQueryRecord& record);
  // False when the user cancelled the warning one of the exams calls for.
  bool ConfirmLinkWarning(const SelectedExams& selection, bool link);

  Platform::ModuleLock moduleLock_;  // first made, last gone
  Platform::ReferenceCount<uint32_t> references_;
  std::shared_ptr<ExamMenuServices> services_;
  std::unique_ptr<SExamMenuHandler> handler_;
  std::shared_ptr<ReleaseRelay> relay_;
  std::unique_ptr<ReportDlgMgr> reports_;
  std::map<std::string, int> commands_;
  std::shared_ptr<ExtendedAdaptor> adaptor_;
};

}  // namespace extapi
