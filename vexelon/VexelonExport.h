// Export macro of the image library.
#pragma once
#include "platform/Export.h"

#define VEXELON_EXPORT CALPENO_EXPORT
