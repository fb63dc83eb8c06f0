/*
 * Counts installation steps from the controller's events: HandleEvent adds one for an error or a
 * registration, takes the text from GetCurrentStatusMessage and posts it as a step or as the end.
 */
#include "installer/PluginManager/ProductInstallMonitor.h"

#include <utility>

#include "installer/PluginManager/InstallerStrings.h"
#include "installer/PluginManager/ProductController.h"

ProductInstallMonitor::ProductInstallMonitor(std::shared_ptr<ProductController> controller, int expectedSteps)
    : Observer("ProductInstallMonitor"),
      Observable("ProductInstallMonitor"),
      controller_(std::move(controller)),
      expectedSteps_(expectedSteps) {
  // The parameter has been moved from, so the member must be used here.
  Observe(controller_.get(), ProductController::EV_ERROR | ProductController::EV_REGISTERED);
}

ProductInstallMonitor::~ProductInstallMonitor() {
  Observer::Detach();
  Observable::Detach();
}

void ProductInstallMonitor::HandleEvent(Observable* observable, unsigned eventId, void*) {
  if (observable != controller_.get()) return;
  if (eventId != ProductController::EV_ERROR && eventId != ProductController::EV_REGISTERED) return;
  // Failures count as steps too, so a failed package does not keep the end from being reached.
  ++steps_;
  bool finished = false;
  std::string text = GetCurrentStatusMessage(finished);
  PostEvent(finished ? EV_FINISHED : EV_STEP, &text);
}

std::string ProductInstallMonitor::GetCurrentStatusMessage(bool& finished) const {
  // `finished` is not cleared here, so the caller sets it to false first. With 3 expected, steps 1
  // and 2 give the step text and the third the finished text.
  if (steps_ < expectedSteps_)
    return FormatInstallerString(IDS_INSTALLING_STEP, {std::to_string(steps_), std::to_string(expectedSteps_)});
  finished = true;
  return InstallerString(IDS_INSTALLATION_FINISHED);
}
