// Export macro of the per-process memory manager library.
#pragma once
#include "platform/Export.h"

#define MEMPROCSVC_EXPORT CALPENO_EXPORT
