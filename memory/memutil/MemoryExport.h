// Export macro of the memory budget libraries.
#pragma once
#include "platform/Export.h"

#define MEMUTIL_EXPORT CALPENO_EXPORT
