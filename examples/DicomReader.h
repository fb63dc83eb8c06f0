// The example's DICOM reader: a module of its own, loaded by the example on
// its first DICOM read, so that a decode alone never loads DCMTK.
#pragma once

#include <cstdint>
#include <vector>

namespace CalpenoExample {

struct Image {
  int rows = 0;
  int cols = 0;
  int planes = 1;
  int bitsStored = 0;
  bool isSigned = false;
  int frames = 1;        // frames in the file; only the first is read
  bool palette = false;  // palette colour: the samples are palette indices
  std::vector<int32_t> samples;  // plane after plane
};

}  // namespace CalpenoExample

// Reads the image of a DICOM file into *image; throws std::runtime_error
// when the file cannot be read or holds no image the example shows.
extern "C" __attribute__((visibility("default"))) void CalpenoExampleReadDicom(const char* path,
                                                                     CalpenoExample::Image* image);
