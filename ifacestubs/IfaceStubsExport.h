// Export macro of the interface library's own (hand-written) classes.
#pragma once
#include "platform/Export.h"

#define IFACESTUBS_EXPORT CALPENO_EXPORT
