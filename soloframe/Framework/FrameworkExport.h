// Symbol visibility of the framework services.
#pragma once

#include "platform/Export.h"

#define FRAMEWORK_EXPORT CALPENO_EXPORT
