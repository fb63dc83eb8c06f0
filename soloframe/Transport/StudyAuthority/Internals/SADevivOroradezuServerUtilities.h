// The process's study-authority server utilities for the session in use:
// their REST accessors carry that session (SADevivOroradezuRestAccessorWrapper).
//
// One object serves the process at a time. Current() makes it on first use
// and makes a new one when the session or its server URL has changed (a new
// user logged on, or the session now talks to another server), so the log
// never goes to a server the session left. Callers keep what Current() gave
// them for as long as they use it; a replaced object lives until its last
// user lets go. Any thread may call Current().
#pragma once

#include <ace/SString.h>

#include <memory>

#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/StudyAuthority/Internals/DevivOroradezuServerUtilities.h"

class SADevivOroradezuTransport;

class SOLOFRAME_EXPORT SADevivOroradezuServerUtilities : public DevivOroradezuServerUtilities {
 public:
  SADevivOroradezuServerUtilities(const ACE_CString& serverUrl, SADevivOroradezuTransport* session, bool flag);
  ~SADevivOroradezuServerUtilities() override;

  SADevivOroradezuTransport* GetSession() const { return session_; }

  // The process's utilities for this server URL and session.
  static std::shared_ptr<SADevivOroradezuServerUtilities> Current(const ACE_CString& serverUrl,
                                                                  SADevivOroradezuTransport* session, bool flag);

 protected:
  std::unique_ptr<DevivOroradezuRestAccessorWrapper> CreateRestAccessorWrapper() override;

 private:
  SADevivOroradezuTransport* session_;
};
