// The records that travel between the pixel side, the coefficient providers
// and the study transports, besides the coefficient request (Request.h).
// Plain values: whoever holds one owns it; each operation that hands one
// over says who deletes it. Fields, with the value ranges the system relies on:
//
// RequestPriority: LOW 0, MEDIUM 1, HIGH 2 (the transports drop it).
//
// ImageInitResponse, the server's answer to an image initialisation:
//   version             component version of the coded image (0x10000 ...)
//   format              coding type; 1, 2 colour wavelet; 5-8 JPEG
//   rows, cols          image size in pixels
//   quantLevel          quant level the data stands at
//   quantValue          16-bit word: top 5 bits quantisation bit depth, low
//                       11 bits the step of the coarsest band
//   xformLevels         16-bit word: low byte the number of transform levels
//                       N, the rest (>> 8) the compand levels
//   coeffBitDepth       bits of the wavelet coefficients
//   levelChecksums      expected sample sums per pixel level (0 = none)
//   partitionDimension  side of the square partitions the image is coded in,
//                       when the answer says it (the study authority does);
//                       0 when it does not, and the side follows from the
//                       version and the larger image side
//   data                the coarsest band (wavelet) or the whole JPEG stream
//   damage              empty, or why the image's stored data cannot be
//                       trusted (its coded component no longer matches the
//                       checksum stored with it): such an answer carries
//                       the header's fields and no data, and the pixel side
//                       composes nothing of the image and marks it corrupt
//                       with this text
//
// PixelInterfaceParams, what the pixel side knows of an image before its
// initialisation, filled by the caller and completed by the provider
// (bytesPerPixel, format, initImageDataLength, coeffBitDepth,
// partitionDimension). The caller needs to know none of these: the provider
// sets the partition side the image is coded in whatever the caller passed
// (-1, the usual default, included), and bytesPerPixel is the size of one
// sample in the zoom-level views (2, or 4 for coefficients wider than 16
// bits); for a JPEG image, whose view holds the coded stream, it is the
// sample size the stream decodes to (1, 2 or 4).
//
// Part10Header: the compressed DICOM Part-10 header of an image (bytes).
// MLUTInversionInfo: modality-LUT inversion data of an image (bytes).
// ImageEntity: one image component transferred whole or in part.
// MoveImageParams: the patient and study fields of moving images to another
//   study, the image UIDs and the target study URL.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <string>
#include <vector>

#include "soloframe/Framework/ByteString.h"
#include "soloframe/Framework/FrameworkExport.h"

enum RequestPriority : int32_t {
  REQUEST_PRIORITY_LOW = 0,
  REQUEST_PRIORITY_MEDIUM = 1,
  REQUEST_PRIORITY_HIGH = 2,
};

struct FRAMEWORK_EXPORT ImageInitResponse {
  uint32_t version = 0;
  uint32_t format = 0;
  int16_t rows = 0;
  int16_t cols = 0;
  int16_t quantLevel = 0;
  uint16_t quantValue = 0;
  uint16_t xformLevels = 0;
  int32_t coeffBitDepth = 0;
  std::vector<uint32_t> levelChecksums;
  std::vector<uint8_t> data;
  int32_t partitionDimension = 0;
  std::string damage;
  // Which version of the image this answer was read from: a transport that
  // can tell one stored coding of the image from another (the checksum
  // stored with its bytes and their length) names it, and names it the same
  // with every answer about that version (Request::GetAnsweredVersion).
  // Empty when the transport names none.
  std::string imageVersion;

  int TransformLevels() const { return xformLevels & 0xFF; }
  int CompandLevels() const { return xformLevels >> 8; }
  int QuantBitDepth() const { return quantValue >> 11; }
  int TopBandStep() const { return quantValue & 0x7FF; }
  uint32_t GetDataLength() const { return static_cast<uint32_t>(data.size()); }
};

struct FRAMEWORK_EXPORT PixelInterfaceParams {
  ACE_CString imageKey;
  RequestPriority priority = REQUEST_PRIORITY_LOW;
  bool requiredPartition = false;
  int16_t quantLevel = 0;
  bool color = false;
  bool jpeg = false;
  int32_t rows = 0;
  int32_t cols = 0;
  int32_t bpp = 0;
  int32_t pixelMin = 0;
  int32_t pixelMax = 0;
  bool dataIsUnsigned = false;
  int32_t coeffMin = 0;
  int32_t coeffMax = 0;
  int32_t bitsAllocated = 0;
  int32_t coeffBitDepth = 0;
  int32_t partitionDimension = 0;
  ACE_CString photometricInterpretation;
  int32_t instanceNumber = 0;
  int32_t bitsStored = 0;
  ACE_CString consolidatedSWVersion;
  int32_t planarConfiguration = 0;
  int32_t compandLevels = 0;
  int32_t bytesPerPixel = 0;
  int32_t format = 0;
  int32_t initImageDataLength = 0;
};

class FRAMEWORK_EXPORT Part10Header {
 public:
  explicit Part10Header(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // The header bytes (null when empty); writes their length.
  const uint8_t* GetPart10Header(uint32_t& length) const {
    length = static_cast<uint32_t>(bytes_.size());
    return bytes_.empty() ? nullptr : bytes_.data();
  }

 private:
  std::vector<uint8_t> bytes_;
};

struct FRAMEWORK_EXPORT MLUTInversionInfo {
  std::vector<uint8_t> data;
  int32_t GetSizeInBytes() const { return static_cast<int32_t>(data.size()); }
};

struct FRAMEWORK_EXPORT ImageEntity {
  ACE_CString imageUID;
  uint32_t offset = 0;
  uint32_t sentSize = 0;
  uint32_t usedSize = 0;
  uint32_t allocatedSize = 0;
  std::vector<uint8_t> data;
};

struct FRAMEWORK_EXPORT MoveImageParams {
  Framework::ByteString patientName;
  Framework::ByteString mrn;
  Framework::ByteString dob;
  Framework::ByteString sex;
  Framework::ByteString reason;
  Framework::ByteString accession;
  Framework::ByteString studyDate;
  Framework::ByteString procedureStepKey;
  Framework::ByteStringArray imageUIDs;
  Framework::ByteStringArray studyUrls;
};
