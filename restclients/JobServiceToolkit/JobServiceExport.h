// Symbol visibility of the job-service client.
#pragma once

#include "platform/Export.h"

#define JOBSERVICE_TOOLKIT_EXPORT CALPENO_EXPORT
