// Export macro of the DICOM library.
#pragma once
#include "platform/Export.h"

#define DICOMKIT_EXPORT CALPENO_EXPORT
