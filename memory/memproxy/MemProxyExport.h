// Export macro of the memory client library.
#pragma once
#include "platform/Export.h"

#define MEMPROXY_EXPORT CALPENO_EXPORT
