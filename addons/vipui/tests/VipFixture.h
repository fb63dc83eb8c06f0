// The framework stand-in set up for the VIP check: a client session whose
// audit records are kept, a server session whose patient work list a test
// can make fail, throw or answer with holes, the options cleared, and a
// fake host that answers the acknowledgement dialog as the test says.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "addons/vipui/VIPWarningDlg.h"
#include "addons/vipui/vipui.h"
#include "platform/testing/FakeUiHost.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Framework/Options.h"
#include "soloframe/Framework/Session.h"

// Reaches the exam check's skip mode, as the viewer's own callers do.
class vipuiSkipMode {
 public:
  static bool Validate(const std::vector<const Exam*>& exams, std::vector<const Exam*>& allowed) {
    return vipui::Validate(exams, true, allowed);
  }
};

namespace VipTest {

class Worklist : public CalpenoWorklistQuery {
 public:
  enum class Mode { Answer, Refuse, ThrowCommunication, ThrowOther, AnswerWithHole };
  using CalpenoWorklistQuery::CalpenoWorklistQuery;

  bool PatientWorklistQuery(const PatientQueryRequest& request,
                            std::vector<std::unique_ptr<PatientQueryRecord>>& results,
                            std::string& errorText) override {
    requests.push_back(request);
    const Mode now = failFor.empty() || request.GetPatientId() == failFor ? mode : Mode::Answer;
    switch (now) {
      case Mode::Refuse: errorText = "work list offline"; return false;
      case Mode::ThrowCommunication: throw Framework::Communication("worklist:1", "connection reset");
      case Mode::ThrowOther: throw std::runtime_error("work list broke");
      case Mode::AnswerWithHole: results.push_back(nullptr); break;
      case Mode::Answer: break;
    }
    return CalpenoWorklistQuery::PatientWorklistQuery(request, results, errorText);
  }

  Mode mode = Mode::Answer;
  std::string failFor;  // only queries for this patient id fail; empty: all
  std::vector<PatientQueryRequest> requests;
};

class Server : public SServer {
 public:
  CalpenoWorklistQuery& GetWorklistQuery() override { return worklist; }
  Worklist worklist{GetOrgOperationsCollection()};
};

inline PatientFields Patient(const std::string& key, const std::string& name, const std::string& status,
                             const std::string& id = "", const std::string& org = "ORG1",
                             const std::string& patientClass = "IN") {
  return PatientFields{key, name, id.empty() ? "MRN-" + key : id, org, patientClass, status};
}

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Options::SetOptions("");
    Session::SetInstance(std::make_unique<Session>("jdoe", 1033));
    Session::Instance()->SetAuditHook([this](const AuditAndLogParams& params) {
      if (auditThrows) throw std::runtime_error("audit trail full");
      audits.push_back(params);
    });
    auto server = std::make_unique<Server>();
    server_ = server.get();
    Session::SetSServerInstance(std::move(server));
    Answer([](VIPWarningDlg& dialog) { dialog.ClickButton(VIPWarningDlg::IDC_YES); });
  }
  void TearDown() override {
    Session::SetInstance(nullptr);
    Session::SetSServerInstance(nullptr);
    Options::SetOptions("");
  }

  // What the user does in the dialog; the rows it showed are kept (key of
  // each row, and the row's texts) before the user acts.
  void Answer(std::function<void(VIPWarningDlg&)> act) {
    host_.OnModal([this, act](Platform::ModalDialog& open) {
      auto& dialog = static_cast<VIPWarningDlg&>(open);
      shownKeys.clear();
      shownRows.clear();
      for (size_t i = 0; i < dialog.GetItemCount(); ++i) {
        shownKeys.push_back(dialog.GetItemKey(i));
        std::vector<std::string> row;
        for (size_t c = 0; c < 4; ++c) row.push_back(dialog.GetItemText(i, c));
        shownRows.push_back(row);
      }
      shownMessage = dialog.GetMessageText();
      act(dialog);
    });
  }
  void AnswerNo() {
    Answer([](VIPWarningDlg& dialog) { dialog.ClickButton(VIPWarningDlg::IDC_NO); });
  }
  // Skips the row of that key, then Yes.
  void SkipThenYes(const std::string& key) {
    Answer([key](VIPWarningDlg& dialog) {
      for (size_t i = 0; i < dialog.GetItemCount(); ++i)
        if (dialog.GetItemKey(i) == key) dialog.SelectItems({i});
      dialog.ClickButton(VIPWarningDlg::IDC_SKIP);
      if (!dialog.Ended()) dialog.ClickButton(VIPWarningDlg::IDC_YES);
    });
  }

  int DialogRuns() const { return host_.ModalRuns(); }
  PatientRegister& Patients() { return server_->GetVIPPatientRegister().GetPatientRegister(); }
  ExceptionPatientRegister& Exceptions() { return server_->GetVIPPatientRegister().GetExceptionPatientRegister(); }
  Worklist& WorkList() { return server_->worklist; }
  OrgOperationsCollection& GetOrgs() { return server_->GetOrgOperationsCollection(); }
  std::vector<std::string> AuditedKeys() const {
    std::vector<std::string> keys;
    for (const auto& audit : audits) keys.push_back(audit.key);
    return keys;
  }

  std::vector<AuditAndLogParams> audits;
  bool auditThrows = false;
  std::vector<std::string> shownKeys;
  std::vector<std::vector<std::string>> shownRows;
  std::string shownMessage;

 private:
  TestSupport::FakeUiHost host_;
  Server* server_ = nullptr;
};

template <class Record>
std::vector<const Record*> Pointers(const std::vector<Record>& records) {
  std::vector<const Record*> pointers;
  for (const Record& record : records) pointers.push_back(&record);
  return pointers;
}

}  // namespace VipTest
