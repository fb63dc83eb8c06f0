// Symbol visibility of the connection pool library.
#pragma once

#include "platform/Export.h"

#define TRANSPORT_POOL_EXPORT CALPENO_EXPORT
