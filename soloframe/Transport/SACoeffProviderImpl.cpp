/*
 * Manages the list of transport entries behind a provider, with each method here taking the same
 * recursive lock. The study UID is read through the first entry, so the order of the list matters.
 */
#include "soloframe/Transport/SACoeffProviderImpl.h"

#include "soloframe/Framework/ErrorManager.h"

SACoeffProviderImpl::SACoeffProviderImpl() = default;

SACoeffProviderImpl::~SACoeffProviderImpl() { ClearTransports(); }

ACE_CString SACoeffProviderImpl::GetStudyUID() {
  std::lock_guard<std::recursive_mutex> guard(transportsLock_);
  // An empty UID would name the views of every such provider alike.
  if (transports_.empty() || !transports_.front() || !transports_.front()->GetpTransport())
    Framework::ErrorManager::Instance().ClientError(
        "SACoeffProviderImpl::GetStudyUID: the provider has no study transport", __FILE__, __LINE__);
  // ClientError raises, so this point is reached only with a first entry that has a transport.
  return transports_.front()->GetpTransport()->GetStudyUID();
}

void SACoeffProviderImpl::AppendTransport(SACoeffTransport* transport) {
  std::lock_guard<std::recursive_mutex> guard(transportsLock_);
  transports_.push_back(transport);
}

void SACoeffProviderImpl::Init(const Transports& transports) {
  std::lock_guard<std::recursive_mutex> guard(transportsLock_);
  transports_ = transports;
}

void SACoeffProviderImpl::ClearTransports() {
  std::lock_guard<std::recursive_mutex> guard(transportsLock_);
  for (SACoeffTransport* transport : transports_) delete transport;
  // Emptied under the same lock as the deletes, so no locked reader meets a dead pointer and a
  // later clear deletes nothing twice.
  transports_.clear();
}
