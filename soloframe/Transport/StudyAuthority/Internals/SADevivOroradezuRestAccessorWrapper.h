// The REST accessors of a study-authority session: each gets an
// SARestAuthenticationProvider of the session, so its requests carry the
// session and its answers refresh it.
#pragma once

#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/StudyAuthority/Internals/DevivOroradezuRestAccessorWrapper.h"

class SADevivOroradezuTransport;

class SOLOFRAME_EXPORT SADevivOroradezuRestAccessorWrapper : public DevivOroradezuRestAccessorWrapper {
 public:
  // The session is not owned and outlives the wrapper.
  SADevivOroradezuRestAccessorWrapper(SADevivOroradezuTransport* session, const UriParser& uri);
  ~SADevivOroradezuRestAccessorWrapper() override;

 protected:
  ProviderPtr CreateAuthenticationProvider(unsigned accessorNumber) override;

 private:
  SADevivOroradezuTransport* session_;
};
