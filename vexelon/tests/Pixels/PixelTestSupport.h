// Test helpers of the DICOM pixel readers and writers: a study document of
// one series and one image whose attributes a test sets by tag number, and
// a decoder manager whose canonical planes a test fills by hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/DecodeMgr.h"
#include "xml/Base/XmlStringConversion.h"

namespace PixelTest {

class PixelStudy {
 public:
  PixelStudy() {
    Calpeno::auto_ptr<StudyDoc::XmlSeries> series(new StudyDoc::XmlSeries());
    Calpeno::auto_ptr<StudyDoc::XmlImage> image(new StudyDoc::XmlImage(*series));
    StudyDoc::XmlSeries* raw = series.get();
    study_.addSeries("1.2.3", series);
    raw->addImage("1.2.3.1", image);
  }

  PixelStudy& Set(uint32_t tag, const std::string& value) {
    study_.addSingletonTag(StudyDoc::KeyOfTagNumber(tag), value.c_str(), true);
    return *this;
  }
  PixelStudy& Set(uint32_t tag, long value) { return Set(tag, std::to_string(value)); }

  // A multi-valued attribute (a palette descriptor, the overlay origin).
  PixelStudy& SetMulti(uint32_t tag, const std::vector<std::string>& values) {
    StudyDoc::ElementPtr element(new SOS::Element(StudyDoc::KeyOfTagNumber(tag)));
    SOS::MultiValue& items = element->addMulti();
    for (const std::string& v : values) items.addSingle().set(v.c_str());
    study_.addSingletonTag(element, true);
    return *this;
  }

  // Binary data as the study document holds it: Base64 text.
  PixelStudy& SetBinary(uint32_t tag, const std::vector<uint8_t>& bytes) {
    ACE_CString text;
    ConvertBinToXmlString(bytes.data(), static_cast<unsigned>(bytes.size()), text);
    return Set(tag, std::string(text.c_str(), text.length()));
  }
  PixelStudy& SetWords(uint32_t tag, const std::vector<uint16_t>& words) {
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) {
      bytes.push_back(uint8_t(w));
      bytes.push_back(uint8_t(w >> 8));
    }
    return SetBinary(tag, bytes);
  }

  // Bits Allocated, Bits Stored, High Bit, Pixel Representation.
  PixelStudy& Bits(long allocated, long stored, long highBit, long representation) {
    return Set(0x00280100, allocated).Set(0x00280101, stored).Set(0x00280102, highBit).Set(0x00280103, representation);
  }

  bool Has(uint32_t tag) const { return study_.hasSingletonTag(StudyDoc::KeyOfTagNumber(tag)); }
  std::string Get(uint32_t tag) const {
    const ACE_CString v = study_.getSingletonTagAsString(StudyDoc::KeyOfTagNumber(tag));
    return std::string(v.c_str(), v.length());
  }

  operator StudyDoc::XmlStudy&() { return study_; }
  StudyDoc::XmlStudy& study() { return study_; }

 private:
  StudyDoc::XmlStudy study_;
};

// A decoder manager holding a frame that a test writes into its canonical
// planes (buffer rows and columns a little larger than the image, as the
// codec's are).
class CanonicalFrame : public DecodeMgr {
 public:
  CanonicalFrame(int rows, int columns, CommonCodecMgr::ImageFormat format, int padding = 3,
                 int planes = 3) {
    SetiFormat(format);
    SetRows(rows);
    SetCols(columns);
    SetBufRows(rows + padding);
    SetBufCols(columns + padding);
    const size_t values = size_t(planes) * (rows + padding) * (columns + padding);
    uint8_t* data = new uint8_t[values * 4];
    std::memset(data, 0x5A, values * 4);  // padding no writer may read as pixels
    SetpCanonicalData(data, uint32_t(values * 4));
  }
  void ProcessToCanonicalForm(const uint8_t*, uint32_t) override {}

  int32_t& At(int plane, int row, int column) {
    return reinterpret_cast<int32_t*>(GetpCanonicalData())[plane * BufferPlaneOffset() +
                                                            int64_t(row) * GetBufCols() + column];
  }
  // Fills plane `plane` row by row from `values` (rows x columns).
  void Fill(int plane, const std::vector<int32_t>& values) {
    for (int r = 0; r < GetRows(); ++r)
      for (int c = 0; c < GetCols(); ++c) At(plane, r, c) = values[size_t(r) * GetCols() + c];
  }
  std::vector<uint8_t> Output(int length) {
    const uint8_t* data = Getpbdata();
    return std::vector<uint8_t>(data, data + (length > 0 ? length : 0));
  }
};

}  // namespace PixelTest
