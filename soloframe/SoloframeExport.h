// Symbol visibility of the study framework.
#pragma once

#include "platform/Export.h"

#define SOLOFRAME_EXPORT CALPENO_EXPORT
