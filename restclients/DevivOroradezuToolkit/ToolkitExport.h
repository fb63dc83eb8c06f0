// Symbol visibility of the study-authority resources.
#pragma once

#include "platform/Export.h"

#define DEVIV_TOOLKIT_EXPORT CALPENO_EXPORT
