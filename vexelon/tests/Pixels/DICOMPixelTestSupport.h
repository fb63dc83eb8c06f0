// What the pixel reader tests share: the pydicom sample files, where their
// pixel data begins, a FILE* over bytes, encapsulated sequences built by
// hand, a study document of one image with the pixel attributes, and a
// reader that opens DICOMReader's protected operations to the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "platform/testing/FileBytes.h"
#include "platform/testing/Samples.h"
#include "platform/testing/TestKit.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/DICOMEncapsulated.h"
#include "vexelon/Transform/DICOMFormatReaders.h"

namespace PixelTestSupport {

using Bytes = std::vector<uint8_t>;

const std::string kSamples = TestSupport::PydicomSamples() + "/";

// Offset just past the last (7FE0,0010) element header of explicit VR little
// endian data (or explicit VR big endian data); `length` receives its value
// length.
inline size_t PixelDataValue(const Bytes& file, uint32_t& length, bool bigEndian = false) {
  const uint8_t littleTag[] = {0xE0, 0x7F, 0x10, 0x00};
  const uint8_t bigTag[] = {0x7F, 0xE0, 0x00, 0x10};
  for (size_t i = file.size() - 12; i-- > 0;) {
    if (std::memcmp(&file[i], bigEndian ? bigTag : littleTag, 4) == 0 && file[i + 4] == 'O' &&
        (file[i + 5] == 'B' || file[i + 5] == 'W')) {
      length = bigEndian ? uint32_t(file[i + 8]) << 24 | uint32_t(file[i + 9]) << 16 |
                               uint32_t(file[i + 10]) << 8 | file[i + 11]
                         : Calpeno::LittleEndian::Load32(&file[i + 8]);
      return i + 12;
    }
  }
  ADD_FAILURE() << "no pixel data";
  return 0;
}

// A FILE* over bytes, closed at scope end.
struct MemoryFile {
  explicit MemoryFile(const Bytes& bytes) : file(std::tmpfile()) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);  // an empty vector's data() may be null
    std::rewind(file);
  }
  ~MemoryFile() { std::fclose(file); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::FILE* file;
};

inline void PutLe32(Bytes& out, uint32_t v) { Calpeno::ByteWriter(out).U32(v); }

inline void PutItem(Bytes& out, const Bytes& data, uint32_t tag = DICOMEncapsulated::kItemTag) {
  PutLe32(out, tag);
  PutLe32(out, uint32_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

inline void PutDelimiter(Bytes& out) {
  PutLe32(out, DICOMEncapsulated::kSequenceDelimiter);
  PutLe32(out, 0);
}

// A study document of one series with one image; attributes are set as
// singleton tags (key, value).
class OneImageStudy {
 public:
  explicit OneImageStudy(std::initializer_list<std::pair<const char*, const char*>> attributes = {}) {
    Calpeno::auto_ptr<StudyDoc::XmlSeries> series(new StudyDoc::XmlSeries());
    Calpeno::auto_ptr<StudyDoc::XmlImage> image(new StudyDoc::XmlImage(*series));
    StudyDoc::XmlSeries* raw = series.get();
    study_.addSeries("1.2.3", series);
    raw->addImage("1.2.3.1", image);
    for (const auto& [key, value] : attributes) Set(key, value);
  }
  void Set(const char* key, const char* value) { study_.addSingletonTag(key, value, true); }
  std::string Get(const char* key) const { return study_.getSingletonTagAsString(key).c_str(); }
  StudyDoc::XmlStudy& study() { return study_; }

 private:
  StudyDoc::XmlStudy study_;
};

// A reader without a photometric conversion: ReadPixelData is not used, the
// protected operations and fields are open to the tests.
class ProbeReader : public DICOMReader {
 public:
  using DICOMReader::DICOMReader;
  int ReadPixelData() override { return -1; }
  using DICOMReader::DecodeFrameStream;
  using DICOMReader::FrameBytes;
  using DICOMReader::HandInversionCopy;
  using DICOMReader::IsHighBitCorrect;
  using DICOMReader::IsTransferSyntaxSupported;
  using DICOMReader::NativeDataInFile;
  using DICOMReader::NumberOfFrames;
  using DICOMReader::ProcessLosslessJPEGData;
  using DICOMReader::Read422RLEData;
  using DICOMReader::Read444RLEData;
  using DICOMReader::ReadJPEGData;
  using DICOMReader::ReadJPEGDataToBuffer;
  using DICOMReader::ReadNativeData;
  using DICOMReader::ReadSinglePlaneRLEData;
  using DICOMReader::SetLosslessStreamKept;
  using DICOMReader::SetPixelDataLength;
  using DICOMReader::m_bitsAllocated;
  using DICOMReader::m_bitsStored;
  using DICOMReader::m_frame;
  using DICOMReader::m_highBit;
  using DICOMReader::m_multiFrame;
  using DICOMReader::m_noOffsetTable;
  using DICOMReader::m_pixelDataStart;
  using DICOMReader::m_pixelRepresentation;
  using DICOMReader::m_roundedDepth;
};

}  // namespace PixelTestSupport
