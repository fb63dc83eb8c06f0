// The automation API's back end inside the host: the host implements it, the
// library calls it. It stores registrations, carries out launches and menu
// commands, gives access to the folder tree and keeps the last error code,
// the API's only error channel towards the page.
//
// Everything the library hands over here comes from a browser page's script
// and is untrusted: application, task and sub-item ids, data-context XML and
// icon file names arrive as the page wrote them (UTF-8). The host decides
// what they may start: launch only applications it has registered, with an
// argument vector and never a shell command line.
//
// Ownership: the host creates the adaptor and hands it to extapi::CreateFactory
// as a shared pointer; the factory and every object it hands out share it, so
// the adaptor lives until the last of them is gone.
#pragma once

#include <string>
#include <vector>

#include "addons/extapi/RegisteredApplication.h"

class MainFolderPage;
class SExam;
class MenuModel;

// The error codes the library records through SetErrorCode.
namespace ExtendedErrorCode {
constexpr int None = 0;
constexpr int CommandNotAllowed = 9;
constexpr int InvalidInput = 17;
constexpr int NotFound = 125;
constexpr int AlreadyExists = 133;
constexpr int UnknownApiName = 300;
constexpr int NoDispatch = 301;
constexpr int Failed = 1000;
}  // namespace ExtendedErrorCode

class ExtendedAdaptor {
 public:
  virtual ~ExtendedAdaptor() = default;

  // The last error code recorded; 0 when none.
  virtual int GetErrorCode() = 0;
  // Records an error code; 0 clears it.
  virtual void SetErrorCode(int code) = 0;
  virtual bool HasFolderTree() = 0;
  virtual MainFolderPage* GetFolderPage() = 0;
  // One registered application, top-level or sub-application.
  virtual void AddApplication(const RegisteredApplication& application, bool isSubApplication) = 0;
  // Fills both lists with what is registered.
  virtual void ListApplications(std::vector<RegisteredApplication>& applications,
                                std::vector<RegisteredApplication>& subApplications) = 0;
  // Carries out a launch request; 0 is success, any other value is recorded
  // as the error code.
  virtual int LaunchApplication(std::string& applicationID, std::string& taskID, std::string& dataContextXML) = 0;
  // Whether "DelegateAction" may be handed out.
  virtual bool IsDelegateActionAvailable() = 0;
  virtual bool AreAllViewed(std::string& canvasPageID, std::string& readValue) = 0;
  virtual void PrepareExamMenu(std::vector<SExam*>& exams, MenuModel* menu) = 0;
  virtual bool ExecuteExamMenuCommand(std::vector<SExam*>& exams, int commandID, int primaryIndex) = 0;
};
