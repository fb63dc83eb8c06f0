// Symbol visibility of the launcher's library (viewstartcore).
#pragma once

#include "platform/Export.h"

#define VIEWSTARTCORE_EXPORT CALPENO_EXPORT
