// Symbol visibility of the HTTP library.
#pragma once

#include "platform/Export.h"

#define TRANSPORT_HTTP_EXPORT CALPENO_EXPORT
