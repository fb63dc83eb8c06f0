// The client's exam-menu machinery that the exam-menu delegation drives,
// from the viewer's libraries: the exam-menu handler that carries out the
// commands and answers whether they are allowed, the preparator that builds
// the exam context menu, the report-dialog manager that owns the report
// dialogs the commands open, the work list's link warnings and the message
// catalogue. The viewer installs its ExamMenuServices once (SetExamMenuServices);
// without them no exam-menu delegation can be made.
//
// Every call comes on the user-interface thread. Records are the exam query
// records of the selected exams, as the page sent them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "addons/extapi/ExtapiExport.h"
#include "addons/extapi/HostViews.h"
#include "addons/extapi/MenuModel.h"

// A window of the viewer, passed through as the parent of what a command
// shows.
class HostWindow;

// Owns the report dialogs that commands open.
class ReportDlgMgr {
 public:
  virtual ~ReportDlgMgr() = default;
  // The named dialog was closed: the manager lets go of it.
  virtual void ReleaseReportDlg(const std::string& dialogName) = 0;
};

// What a manager's dialogs call, with their name, when one is closed.
using ReportDlgRelease = std::function<void(const std::string& dialogName)>;

class SExamMenuHandler {
 public:
  virtual ~SExamMenuHandler() = default;

  // Each answers whether the command succeeded, except where said.
  virtual bool HandleShowExamNotes(const ExamQueryRecord& record, ReportDlgMgr& reports,
                                   std::function<void()> closed) = 0;
  virtual bool HandleShowReport(const ExamQueryRecord& record, ReportDlgMgr& reports) = 0;
  virtual bool HandleExportDICOM(const std::vector<ExamQueryRecord>& records, bool flag, HostWindow* parent) = 0;
  virtual bool HandleCacheExam(const std::vector<ExamQueryRecord>& records) = 0;
  virtual bool HandleEditPatient(const ExamQueryRecord& record) = 0;
  virtual bool HandleCreateExam(const ExamQueryRecord& record) = 0;
  virtual bool HandleEditExam(const ExamQueryRecord& record) = 0;
  virtual bool HandleDeleteExam(const ExamQueryRecord& record) = 0;
  virtual bool HandleCancelExam(const ExamQueryRecord& record) = 0;
  virtual bool HandleDetachStudy(const ExamQueryRecord& record, ReportDlgMgr& reports) = 0;
  virtual bool HandleBeginExam(const ExamQueryRecord& record) = 0;
  // Succeeded unless 0 or 1.
  virtual int HandleCompleteExam(const ExamQueryRecord& record) = 0;
  virtual bool HandleUnLinkExams(const std::vector<ExamQueryRecord>& records, const std::string& text) = 0;
  // Succeeded when 2.
  virtual int HandleLinkExams(const std::vector<ExamQueryRecord>& records) = 0;
  virtual bool HandleAuditTrail(const Exam& exam, HostWindow* parent) = 0;

  // Whether a command is allowed.
  virtual bool IsExportDICOMEnabled(const std::string& organizationID) = 0;
  virtual bool IsPatientMenuEnabled(int commandID, const std::string& organizationID) = 0;
  virtual bool IsExamMenuEnabled(int commandID, const ExamQueryRecord& record) = 0;
  virtual bool IsUnLinkExamEnabled(const ExamQueryRecord& record) = 0;
  virtual bool IsLinkExamEnabled(const ExamQueryRecord& record) = 0;
};

// Builds the client's exam context menu.
class ExamItemMenuPreparator {
 public:
  virtual ~ExamItemMenuPreparator() = default;
  // Fills the menu for the primary exam among the selected ones; false when
  // it could not.
  virtual bool Prepare(SExam& primary, bool flag, std::vector<SExam*>& exams, MenuModel& menu) = 0;
};

class ExamMenuServices {
 public:
  virtual ~ExamMenuServices() = default;
  virtual std::unique_ptr<SExamMenuHandler> CreateExamMenuHandler() = 0;
  // A manager whose dialogs call release when one of them is closed.
  virtual std::unique_ptr<ReportDlgMgr> CreateReportDlgMgr(ReportDlgRelease release) = 0;
  virtual std::unique_ptr<ExamItemMenuPreparator> CreateMenuPreparator(ReportDlgMgr& reports,
                                                                       SExamMenuHandler& handler) = 0;
  // Whether linking (link true) or unlinking the exam calls for a warning.
  virtual bool IsLinkUnlinkWarnable(const ExamQueryRecord& record, bool link) = 0;
  // A text of the client's message catalogue.
  virtual std::string LoadMessage(uint32_t messageID) = 0;
  // The main window of the calling thread, or none.
  virtual HostWindow* GetMainWindow() = 0;
};

namespace extapi {

// Installs the viewer's services (none removes them); exam-menu delegations
// made before keep the services they were made with.
EXTAPI_EXPORT void SetExamMenuServices(std::shared_ptr<ExamMenuServices> services);
EXTAPI_EXPORT std::shared_ptr<ExamMenuServices> GetExamMenuServices();

}  // namespace extapi
