/*
 * Each Execute makes one call on the given transport and turns the outcome into the bool that
 * decides whether the provider goes on to the next transport.
 */
#include "soloframe/Transport/LoadBalancing/SALoadBalancingCommand.h"

#include "soloframe/Transport/SAStudyTransportBase.h"

SALoadBalancingCommand::~SALoadBalancingCommand() = default;

bool SAGetCoefficientCommand::Execute(SAStudyTransportBase* transport) {
  if (!transport) return false;
  // The blocks land in the caller's request, so returning normally is the only sign of success.
  transport->GetCoefficients(version_, request_);
  return true;
}

bool SAImageInitCommand::Execute(SAStudyTransportBase* transport) {
  if (!transport) return false;
  std::unique_ptr<ImageInitResponse> answer(
      transport->ImageInit(params_->imageKey, params_->priority, params_->quantLevel));
  if (answer && !answer->damage.empty()) {
    // Later damaged answers are dropped, which keeps the one from the earliest transport tried.
    if (!damaged_) damaged_ = std::move(answer);
    return false;
  }
  response_ = std::move(answer);
  return response_ != nullptr;
}

bool SARetrieveMLUTInversionInfoCommand::Execute(SAStudyTransportBase* transport) {
  if (!transport) return false;
  result_.reset(transport->RetrieveMLUTInversionInfo(imageKey_));
  return result_ != nullptr;
}
