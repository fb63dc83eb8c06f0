// What the study storage offers over the tagged blocks of a coded image
// component: VqkImageHeader::GetTaggedComponent (declared with the header,
// vexelon/Transform/VqkImageHeader.h) and whether two coded-image versions
// can be mixed.
#pragma once

#include <cstdint>

#include "vexelon/Transform/VqkImageHeader.h"
#include "vexelon/VexelonExport.h"

// True when a is 0, or when both versions are at least 4.0 or both below it.
VEXELON_EXPORT bool IsCompatibleVqkImageVerions(uint32_t a, uint32_t b);
