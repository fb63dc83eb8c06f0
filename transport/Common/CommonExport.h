// Symbol visibility of the protocol-neutral transport library.
#pragma once

#include "platform/Export.h"

#define TRANSPORT_COMMON_EXPORT CALPENO_EXPORT
