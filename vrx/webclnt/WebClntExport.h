// Export macro of the back end's HTTP transport library.
#pragma once
#include "platform/Export.h"

#define WEBCLNT_EXPORT CALPENO_EXPORT
