// Quantiser step of a lossy copy of a coded image.
//
// The coded-image component divides a band's coefficients by this step when
// it serves a block at a requested quantisation level, and the pixel
// interfaces scale them back by the same step: both sides must compute the
// same integer.
#pragma once

#include "vexelon/VexelonExport.h"

// bitDepth: the image's coefficient bit depth; levels: L; smallerSide:
// min(rows, cols); level: -1 for the LL band, otherwise the detail level
// counted from 0 for the finest; quality: 1 (finest) to 7 (coarsest). Gives 1
// for quality 0 or 8 and above, and for a level outside 0 .. L.
VEXELON_EXPORT short VexelonComputeQuantValue(short bitDepth, short levels, short smallerSide, short level,
                                              short quality);
