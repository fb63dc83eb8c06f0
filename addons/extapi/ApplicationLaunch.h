// The host's side of application launches: the process's one
// ApplicationLaunch posts "launch an application" (event 2, a vector of the
// application id, task id and data-context XML) and "launch automatically
// for an exam" (event 4, the data-context XML) on the observer bus; every
// CApplicationLaunch of a page turns them into its script events.
//
// The singleton lives while the host holds it (Instance .. DestroyInstance)
// or any CApplicationLaunch uses it: releasing one page's object leaves the
// others their events. Single-threaded: the host's user-interface thread.
#pragma once

#include <string>
#include <vector>

#include "addons/extapi/ExtapiExport.h"
#include "addons/extapi/HostViews.h"
#include "basekit/Base/Tasks/Observer.h"

class Exam;
namespace extapi {
class CApplicationLaunch;
}

class EXTAPI_EXPORT ApplicationLaunch : public Observable {
 public:
  static constexpr unsigned EventLaunchApplication = 2;
  static constexpr unsigned EventAutoLaunch = 4;

  ~ApplicationLaunch() override;
  ApplicationLaunch(const ApplicationLaunch&) = delete;
  ApplicationLaunch& operator=(const ApplicationLaunch&) = delete;

  // The singleton, created on first use.
  static ApplicationLaunch* Instance();
  // The singleton when there is one, without creating it.
  static ApplicationLaunch* Current();
  // Deletes the singleton; its observers receive the detach event.
  static void DestroyInstance();

  void FireEventLaunchApplication(const std::string& applicationID, const std::string& taskID,
                                  const std::string& dataContextXML);
  void FireEventLaunchApplication(const std::string& applicationID, const std::string& taskID, SExam& exam,
                                  BaseCanvasPage& page);
  void FireEventLaunchApplication(const std::string& applicationID, const std::string& taskID, Exam& exam,
                                  std::vector<BaseImageWnd*>& windows, BaseCanvasPage& page);
  void FireEventLaunchApplication(const std::string& applicationID, const std::string& taskID,
                                  BaseImageWnd& window, std::vector<BaseImageWnd*>& windows);
  void FireEventLaunchApplication(const std::string& applicationID, const std::string& taskID,
                                  BaseImageWnd& window);
  void FireEventAutoLaunch(SExam& exam, BaseCanvasPage& page);

 private:
  friend class extapi::CApplicationLaunch;
  ApplicationLaunch();
  // A CApplicationLaunch that observes the singleton holds it; the last one
  // to let go ends it.
  static ApplicationLaunch* Hold();
  static void LetGo(ApplicationLaunch* held);
};
