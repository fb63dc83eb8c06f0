// Symbol visibility of the study-authority value classes.
#pragma once

#include "platform/Export.h"

#define DEVIV_COMMON_EXPORT CALPENO_EXPORT
