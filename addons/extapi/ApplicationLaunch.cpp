/*
 * Keeps one process-wide launch poster and counts the page objects that use it. The launch
 * overload that takes finished XML packs three strings and posts them; the overloads for exams and
 * windows first let LaunchContext build that XML and then go through it. Hold and LetGo work on
 * the holder count, while Instance creates the poster without touching the count. Neither the
 * pointer nor the count is locked, so calls must stay on one thread.
 */
#include "addons/extapi/ApplicationLaunch.h"

#include "addons/extapi/LaunchContext.h"

namespace {

ApplicationLaunch* instance = nullptr;
unsigned holders = 0;

}  // namespace

ApplicationLaunch::ApplicationLaunch() : Observable("ApplicationLaunch") {}

ApplicationLaunch::~ApplicationLaunch() { Detach(); }

ApplicationLaunch* ApplicationLaunch::Instance() {
  if (instance == nullptr) instance = new ApplicationLaunch();
  return instance;
}

ApplicationLaunch* ApplicationLaunch::Current() { return instance; }

void ApplicationLaunch::DestroyInstance() {
  ApplicationLaunch* ending = instance;
  // Cleared before the delete, so Current() is already null while the destructor detaches the
  // observers, and a handler that compares against it ignores what arrives then.
  instance = nullptr;
  holders = 0;
  delete ending;
}

ApplicationLaunch* ApplicationLaunch::Hold() {
  ++holders;
  return Instance();
}

void ApplicationLaunch::LetGo(ApplicationLaunch* held) {
  // A singleton the host destroyed already is not the holder's any more.
  if (held != instance || holders == 0) return;
  // With two holders the first call goes from 2 to 1 and keeps the object; the second reaches 0
  // and deletes it, even when the host created it through Instance.
  if (--holders == 0) DestroyInstance();
}

void ApplicationLaunch::FireEventLaunchApplication(const std::string& applicationID, const std::string& taskID,
                                                   const std::string& dataContextXML) {
  // The vector is a local passed by address, so observers must copy what they need before
  // PostEvent returns. They read the strings by index, which fixes this order.
  std::vector<std::string> data{applicationID, taskID, dataContextXML};
  PostEvent(EventLaunchApplication, &data);
}

void ApplicationLaunch::FireEventLaunchApplication(const std::string& applicationID, const std::string& taskID,
                                                   SExam& exam, BaseCanvasPage& page) {
  FireEventLaunchApplication(applicationID, taskID, LaunchContext::OfExam(exam, page));
}

void ApplicationLaunch::FireEventLaunchApplication(const std::string& applicationID, const std::string& taskID,
                                                   Exam& exam, std::vector<BaseImageWnd*>& windows,
                                                   BaseCanvasPage& page) {
  FireEventLaunchApplication(applicationID, taskID, LaunchContext::OfExamAndWindows(exam, windows, page));
}

void ApplicationLaunch::FireEventLaunchApplication(const std::string& applicationID, const std::string& taskID,
                                                   BaseImageWnd& window, std::vector<BaseImageWnd*>& windows) {
  FireEventLaunchApplication(applicationID, taskID, LaunchContext::OfWindows(window, windows));
}

void ApplicationLaunch::FireEventLaunchApplication(const std::string& applicationID, const std::string& taskID,
                                                   BaseImageWnd& window) {
  FireEventLaunchApplication(applicationID, taskID, LaunchContext::OfWindow(window));
}

void ApplicationLaunch::FireEventAutoLaunch(SExam& exam, BaseCanvasPage& page) {
  std::string context = LaunchContext::OfExam(exam, page);
  PostEvent(EventAutoLaunch, &context);
}
