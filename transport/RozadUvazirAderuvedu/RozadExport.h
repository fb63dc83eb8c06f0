// Symbol visibility of the transport family's base library.
#pragma once

#include "platform/Export.h"

#define ROZAD_EXPORT CALPENO_EXPORT
