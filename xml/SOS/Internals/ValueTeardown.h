// Deletes a part of the value tree without recursion, so that a tree built
// deep by code (a list in a list in a list ...) cannot exhaust the stack when
// it goes. Every destructor of the tree hands its children here; a child is
// emptied before it is deleted, so no destructor reaches below it.
#pragma once

#include <vector>

#include "xml/SOS/Values.h"

namespace SOS {

struct ValueTeardown {
  // Deletes every value and element given and everything below them; both
  // lists are left empty.
  static void run(std::vector<ValueBase*>& values, std::vector<Element*>& elements);
};

}  // namespace SOS
