// The codec's reversible integer wavelets in one include: the frame and the
// two transforms with their 32-bit and 16-bit instances.
#pragma once

#include "vexelon/Transform/WaveletXforms/MatrixWavelet.h"
#include "vexelon/Transform/WaveletXforms/Z10_2_Wavelet.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"
