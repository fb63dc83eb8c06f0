// Test doubles of the host's side of the automation API: an adaptor that
// keeps what it is given and a browser page, view objects with fixed ids.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "addons/extapi/ExtendedAdaptor.h"
#include "addons/extapi/HostViews.h"
#include "addons/extapi/MenuModel.h"

// The public fields serve two purposes: some are set by a test to choose the answers, the others
// collect what the code under test passed in. Nothing is reset between calls, so the lists grow
// over a whole test.
class FakeAdaptor : public ExtendedAdaptor {
 public:
  int GetErrorCode() override { return errorCode; }
  void SetErrorCode(int code) override { errorCode = code; }
  bool HasFolderTree() override { return folderTree; }
  MainFolderPage* GetFolderPage() override { return folderPage; }
  void AddApplication(const RegisteredApplication& application, bool isSubApplication) override {
    // Thrown before anything is stored, so a refused application appears in neither list.
    if (throwOnAdd) throw std::runtime_error("host refuses the application");
    (isSubApplication ? subApplications : applications).push_back(application);
  }
  // Replaces whatever the caller's lists held and does not append to them.
  void ListApplications(std::vector<RegisteredApplication>& top, std::vector<RegisteredApplication>& sub) override {
    top = applications;
    sub = subApplications;
  }
  // Stores the three strings as they are on entry and leaves them unchanged, although the
  // signature would let a host rewrite them.
  int LaunchApplication(std::string& applicationID, std::string& taskID, std::string& dataContextXML) override {
    launches.push_back({applicationID, taskID, dataContextXML});
    return launchResult;
  }
  bool IsDelegateActionAvailable() override { return delegateAvailable; }
  bool AreAllViewed(std::string& canvasPageID, std::string& readValue) override {
    viewedQuestions.push_back({canvasPageID, readValue});
    return allViewed;
  }
  // Appends its own plug-in item, as a host does.
  void PrepareExamMenu(std::vector<SExam*>& exams, MenuModel* menu) override {
    // Stored before the menu is looked at, so the call can be seen even with a null menu or no
    // plug-in item.
    preparedFor = exams.size();
    if (menu != nullptr && !plugInItem.empty()) menu->AppendItem(plugInItem, 4500);
  }
  // Joins the keys with a space after each one, so exams A and B with command 4500 and primary
  // index 1 are kept as "4500", "1", "A B ". The call is recorded even if executeResult makes it
  // fail.
  bool ExecuteExamMenuCommand(std::vector<SExam*>& exams, int commandID, int primaryIndex) override {
    std::string keys;
    for (SExam* exam : exams) keys += exam->GetKey() + " ";
    executed.push_back({std::to_string(commandID), std::to_string(primaryIndex), keys});
    return executeResult;
  }

  int errorCode = 0;
  bool throwOnAdd = false;
  int launchResult = 0;
  bool delegateAvailable = false;
  bool folderTree = false;
  MainFolderPage* folderPage = nullptr;
  bool allViewed = false;
  std::vector<std::vector<std::string>> viewedQuestions;
  std::string plugInItem;
  // The number of exams in the latest call; 0 means that there was no call or that its list was
  // empty.
  size_t preparedFor = 0;
  bool executeResult = true;
  std::vector<std::vector<std::string>> executed;  // id, primary index, exam keys
  std::vector<RegisteredApplication> applications;
  std::vector<RegisteredApplication> subApplications;
  std::vector<std::vector<std::string>> launches;
};

class FakeExam : public SExam {
 public:
  explicit FakeExam(const std::string& key) : SExam(RecordOf(key)) {}

 private:
  // Static because it runs while the base class is still waiting for its argument, before the
  // FakeExam itself exists. The record gets an exam key and no other field.
  static ExamQueryRecord RecordOf(const std::string& key) {
    ExamQueryRecord record;
    record.SetField(ExamQueryRecord::kExamKey, key);
    return record;
  }
};

// Shelves: the exam "E1" stands on shelf "S-exam"; a window's shelf is
// "S<position>" (position 0 has no shelf).
class FakeCanvasPage : public BaseCanvasPage {
 public:
  explicit FakeCanvasPage(std::string id) : id_(std::move(id)) {}
  std::string GetID() const override { return id_; }
  // An exam that stands on no shelf is answered with an empty string, not with an error.
  std::string GetShelfIDOfExam(const std::string& examKey) const override {
    return examKey == "E1" ? "S-exam" : "";
  }
  // Any position other than 0 gets a shelf without a range check, so 3 gives "S3" and -1 gives
  // "S-1".
  std::string GetShelfIDAt(int position) const override {
    return position == 0 ? "" : "S" + std::to_string(position);
  }

 private:
  std::string id_;
};

class FakeImageWnd : public BaseImageWnd {
 public:
  // Keeps a reference to the page and not a copy, so the page has to outlive the window.
  FakeImageWnd(BaseCanvasPage& page, int shelf, std::string study, std::string series, std::string image)
      : page_(page), shelf_(shelf), study_(std::move(study)), series_(std::move(series)), image_(std::move(image)) {}
  std::string GetStudyID() const override { return study_; }
  std::string GetSeriesID() const override { return series_; }
  std::string GetImageID() const override { return image_; }
  BaseCanvasPage& GetCanvasPage() const override { return page_; }
  int GetShelfPosition() const override { return shelf_; }

 private:
  BaseCanvasPage& page_;
  int shelf_;
  std::string study_, series_, image_;
};
