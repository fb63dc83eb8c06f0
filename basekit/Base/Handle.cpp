/*
 * Closes the owned descriptor on destruction; the invalid value is skipped.
 */
#include "basekit/Base/Handle.h"

#include <ace/OS_NS_unistd.h>

Handle::~Handle() {
  if (m_handle != ACE_INVALID_HANDLE) ACE_OS::close(m_handle);
}
