// Export macro of the XML library.
#pragma once
#include "platform/Export.h"

#define XML_EXPORT CALPENO_EXPORT
