// The study authority's server-side utilities for a process: the service's
// default URI (the server URL it is made with) and the server log, reached
// through a REST accessor wrapper made on first use (CreateRestAccessorWrapper,
// which forms of this class override to tie the wrapper to a session).
//
// Any thread may call it; the wrapper gives each thread its own accessor.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/StudyAuthority/Internals/DevivOroradezuRestAccessorWrapper.h"

class SOLOFRAME_EXPORT DevivOroradezuServerUtilities {
 public:
  DevivOroradezuServerUtilities(const ACE_CString& serverUrl, bool flag);
  virtual ~DevivOroradezuServerUtilities();
  DevivOroradezuServerUtilities(const DevivOroradezuServerUtilities&) = delete;
  DevivOroradezuServerUtilities& operator=(const DevivOroradezuServerUtilities&) = delete;

  const ACE_CString& GetServerURL() const { return serverUrl_; }
  bool GetFlag() const { return flag_; }
  DevivOroradezuRestAccessorWrapper::UriParser GetDefaultURI() const;

  // Writes a message into the service's log; false (and logged here) when
  // the service did not take it.
  bool LogMessage(int32_t firstValue, uint32_t secondValue, const ACE_CString& applicationName,
                  const ACE_CString& text);

 protected:
  // The wrapper behind the utilities; the base makes a plain one for the
  // default URI.
  virtual std::unique_ptr<DevivOroradezuRestAccessorWrapper> CreateRestAccessorWrapper();

 private:
  DevivOroradezuRestAccessorWrapper& Wrapper();

  ACE_CString serverUrl_;
  bool flag_;
  std::once_flag wrapperMade_;
  std::unique_ptr<DevivOroradezuRestAccessorWrapper> wrapper_;
};
