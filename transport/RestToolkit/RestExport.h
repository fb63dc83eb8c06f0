// Symbol visibility of the REST toolkit.
#pragma once

#include "platform/Export.h"

#define REST_TOOLKIT_EXPORT CALPENO_EXPORT
