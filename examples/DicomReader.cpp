// The example's DICOM reader, through DCMTK (uncompressed, RLE, JPEG and
// JPEG-LS). Of a multi-frame image it reads the first frame.
#include "DicomReader.h"

#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>

#include <stdexcept>
#include <string>

namespace {

using CalpenoExample::Image;

// Loads a DICOM file through DCMTK and unpacks its first frame into 32-bit samples, plane after
// plane. The codecs are registered before the dataset is asked for an uncompressed representation,
// since DCMTK decodes only with registered ones. The attributes then set the geometry, and the
// pixel data's length is checked against it before the loop indexes any byte. Failures leave as
// std::runtime_error.
void ReadDicom(const std::string& path, Image& image) {
  DJDecoderRegistration::registerCodecs();
  DJLSDecoderRegistration::registerCodecs();
  DcmRLEDecoderRegistration::registerCodecs();
  DcmFileFormat file;
  OFCondition status = file.loadFile(path.c_str());
  if (status.bad()) throw std::runtime_error("cannot read " + path + ": " + status.text());
  DcmDataset* data = file.getDataset();
  status = data->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
  if (status.bad()) throw std::runtime_error("cannot decompress the pixel data of " + path + ": " + status.text());
  // A lookup's result is not checked: an absent attribute ends as zero rows, columns or bits
  // allocated, which the test below rejects.
  Uint16 rows = 0, cols = 0, allocated = 0, stored = 0, representation = 0, samples = 1, planar = 0;
  data->findAndGetUint16(DCM_Rows, rows);
  data->findAndGetUint16(DCM_Columns, cols);
  data->findAndGetUint16(DCM_BitsAllocated, allocated);
  data->findAndGetUint16(DCM_BitsStored, stored);
  data->findAndGetUint16(DCM_PixelRepresentation, representation);
  data->findAndGetUint16(DCM_SamplesPerPixel, samples);
  data->findAndGetUint16(DCM_PlanarConfiguration, planar);
  if (rows == 0 || cols == 0 || (samples != 1 && samples != 3) || (allocated != 8 && allocated != 16))
    throw std::runtime_error(path + ": only 8- and 16-bit images of 1 or 3 samples are shown here");
  // Points into memory the dataset owns, so it is valid only while file lives.
  const Uint8* bytes = nullptr;
  unsigned long count = 0;
  if (data->findAndGetUint8Array(DCM_PixelData, bytes, &count).bad() || !bytes)
    throw std::runtime_error(path + ": no pixel data");
  image.rows = rows;
  image.cols = cols;
  image.planes = samples;
  image.bitsStored = stored ? stored : allocated;
  image.isSigned = representation == 1;
  Sint32 frames = 1;
  image.frames = data->findAndGetSint32(DCM_NumberOfFrames, frames).good() && frames > 1 ? frames : 1;
  OFString photometric;
  data->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
  image.palette = photometric == "PALETTE COLOR";
  const size_t pixels = static_cast<size_t>(rows) * cols;
  const size_t width = allocated / 8;
  if (count < pixels * samples * width) throw std::runtime_error(path + ": pixel data shorter than the image");
  image.samples.resize(pixels * samples);
  const int shift = 32 - image.bitsStored;
  for (size_t i = 0; i < pixels; ++i)
    for (int s = 0; s < samples; ++s) {
      // Pixel 2, sample 1 of 3 is at 2 * 3 + 1 = 7 when interleaved, at pixels + 2 when planar.
      const size_t at = planar ? s * pixels + i : i * samples + s;
      uint32_t v = width == 1 ? bytes[at] : static_cast<uint32_t>(bytes[2 * at] | (bytes[2 * at + 1] << 8));
      v &= image.bitsStored >= 32 ? 0xFFFFFFFFu : (1u << image.bitsStored) - 1u;
      int32_t value = static_cast<int32_t>(v);
      // Moves the stored sign bit to bit 31 and back: with 12 bits stored the shift is 20, and
      // 0xFFF becomes -1.
      if (image.isSigned) value = static_cast<int32_t>(v << shift) >> shift;
      image.samples[s * pixels + i] = value;
    }
}

}  // namespace

// C linkage keeps the name unmangled, so dlsym finds it by this spelling.
extern "C" void CalpenoExampleReadDicom(const char* path, Image* image) { ReadDicom(path, *image); }
