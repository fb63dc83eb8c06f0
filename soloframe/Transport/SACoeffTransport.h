// One entry of a coefficient provider's transport list: a study transport
// (not owned: the study-transport registry owns it), its host location and
// whether the load balancer may use it. The provider owns the entries.
//
// The active flag is written by whichever pixel thread sees a transport fail
// and read by all of them, so it is atomic; the other members are set
// before the entry is shared.
#pragma once

#include <ace/SString.h>

#include <atomic>

#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/SAStudyTransportBase.h"

class SOLOFRAME_EXPORT SACoeffTransport {
 public:
  typedef SAStudyTransportBase::HostLocation HostLocation;

  // No transport, location 0, active.
  SACoeffTransport();
  // The location is the transport's (0 without one).
  SACoeffTransport(SAStudyTransportBase* transport, bool active);
  SACoeffTransport(const SACoeffTransport& other);
  SACoeffTransport& operator=(const SACoeffTransport& other);
  // Forgets the transport; never deletes it.
  virtual ~SACoeffTransport();

  bool operator==(const SACoeffTransport& other) const;
  bool operator!=(const SACoeffTransport& other) const { return !(*this == other); }

  bool GetActive() const { return active_.load(std::memory_order_relaxed); }
  void SetActive(bool active) { active_.store(active, std::memory_order_relaxed); }
  HostLocation GetLocation() const { return location_; }
  SAStudyTransportBase* GetpTransport() const { return transport_; }
  // Replaces the transport; the location stays as it was.
  void SetpTransport(SAStudyTransportBase* transport) { transport_ = transport; }
  // The transport's host and URL; empty without a transport.
  ACE_CString GetHost() const;
  ACE_CString GetURL() const;

 private:
  HostLocation location_;
  std::atomic<bool> active_;
  SAStudyTransportBase* transport_;
};
