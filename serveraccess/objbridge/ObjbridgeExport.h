// Symbol visibility of the bridge library.
#pragma once

#include "platform/Export.h"

#define OBJBRIDGE_EXPORT CALPENO_EXPORT
