// Symbol visibility of the server-access module.
#pragma once

#include "platform/Export.h"

#define TAVIOSERVERACCESS_EXPORT CALPENO_EXPORT
