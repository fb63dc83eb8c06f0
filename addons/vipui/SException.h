// A work-list exception as the work-list data library hands it to the VIP
// check: an order whose patient is not yet matched to a known patient. The
// work-list library implements it; the check only reads it.
#pragma once

#include <string>

#include "basekit/Base/Text/BPersonName.h"

class SException {
 public:
  virtual ~SException() = default;
  virtual BPersonName GetPatientName() const = 0;
  virtual std::string GetPatientId() const = 0;
  virtual std::string GetOrganizationId() const = 0;
};
