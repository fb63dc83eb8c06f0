// Handle: owns one OS descriptor and closes it when it goes, unless it is the
// invalid value (-1). OS calls can read or fill it in place.
#pragma once

#include <ace/config-lite.h>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT Handle {
 public:
  explicit Handle(ACE_HANDLE handle = ACE_INVALID_HANDLE) : m_handle(handle) {}
  ~Handle();

  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  operator ACE_HANDLE&() { return m_handle; }
  operator ACE_HANDLE*() { return &m_handle; }

 private:
  ACE_HANDLE m_handle;
};
