// Export macro of the cross-process marshalling of the memory interfaces.
#pragma once
#include "platform/Export.h"

#define MEMIFACEPS_EXPORT CALPENO_EXPORT
