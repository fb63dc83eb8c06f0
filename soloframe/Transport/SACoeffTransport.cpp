/*
 * Implements construction, copying and comparison of a list entry that points to a study transport
 * it does not own. Copies share that transport but have their own active flag.
 */
#include "soloframe/Transport/SACoeffTransport.h"

SACoeffTransport::SACoeffTransport() : location_(HostLocation(0)), active_(true), transport_(nullptr) {}

SACoeffTransport::SACoeffTransport(SAStudyTransportBase* transport, bool active)
    : location_(transport ? transport->GetLocation() : HostLocation(0)), active_(active), transport_(transport) {}

// Written by hand because an atomic member cannot be copied; the flag is loaded from the other
// entry instead.
SACoeffTransport::SACoeffTransport(const SACoeffTransport& other)
    : location_(other.location_), active_(other.GetActive()), transport_(other.transport_) {}

SACoeffTransport& SACoeffTransport::operator=(const SACoeffTransport& other) {
  location_ = other.location_;
  SetActive(other.GetActive());
  transport_ = other.transport_;
  return *this;
}

SACoeffTransport::~SACoeffTransport() { transport_ = nullptr; }

bool SACoeffTransport::operator==(const SACoeffTransport& other) const {
  // The active flag counts too, so switching off one of two equal entries makes them differ.
  return location_ == other.location_ && GetActive() == other.GetActive() && transport_ == other.transport_;
}

ACE_CString SACoeffTransport::GetHost() const { return transport_ ? transport_->GetHost() : ACE_CString(); }

ACE_CString SACoeffTransport::GetURL() const { return transport_ ? transport_->GetURL() : ACE_CString(); }
