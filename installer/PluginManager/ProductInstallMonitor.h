// Counts the controller's error and registration events during an
// installation and turns them into the texts the log-on screen shows:
//
//   1 EV_STEP      one more step ended (std::string*: the status text)
//   2 EV_FINISHED  the last expected step ended (std::string*: the text)
//
// It shares the controller, which lives at least as long as the monitor.
#pragma once

#include <memory>
#include <string>

#include "basekit/Base/Tasks/Observer.h"
#include "installer/InstallerExport.h"

class ProductController;

class TAVIOINSTALLER_EXPORT ProductInstallMonitor : public Observer, public Observable {
 public:
  enum { EV_STEP = 1, EV_FINISHED = 2 };

  ProductInstallMonitor(std::shared_ptr<ProductController> controller, int expectedSteps);
  ~ProductInstallMonitor() override;
  ProductInstallMonitor(const ProductInstallMonitor&) = delete;
  ProductInstallMonitor& operator=(const ProductInstallMonitor&) = delete;

  void HandleEvent(Observable* observable, unsigned eventId, void* data) override;
  // The step text, or the finished text (and `finished` set) once every
  // expected step has ended.
  std::string GetCurrentStatusMessage(bool& finished) const;
  int GetSteps() const { return steps_; }

 private:
  std::shared_ptr<ProductController> controller_;
  int expectedSteps_;
  int steps_ = 0;
};
