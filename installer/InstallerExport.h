// Symbol visibility of the product and plug-in installer.
#pragma once

#include "platform/Export.h"

#define TAVIOINSTALLER_EXPORT CALPENO_EXPORT
