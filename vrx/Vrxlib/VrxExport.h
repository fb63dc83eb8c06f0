// Export macro of the back-end message library.
#pragma once
#include "platform/Export.h"

#define VRX_EXPORT CALPENO_EXPORT
