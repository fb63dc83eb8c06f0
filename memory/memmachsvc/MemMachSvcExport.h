// Export macro of the machine-wide memory manager library.
#pragma once
#include "platform/Export.h"

#define MEMMACHSVC_EXPORT CALPENO_EXPORT
