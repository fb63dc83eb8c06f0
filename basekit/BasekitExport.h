// Export macro of the foundation library.
#pragma once
#include "platform/Export.h"

#define BASEKIT_EXPORT CALPENO_EXPORT
