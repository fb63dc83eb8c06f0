// Helpers of the modality-processor and inverter suites: a study document
// holding one image with the attributes given, a monochrome image coded with
// the wavelet encoder, and tagged fields spelled out byte by byte from the
// coded format's text (u16 tag, u32 length, data; 0xFFFF ends the list).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/tests/Codec/CodedImageBuilder.h"
#include "vexelon/tests/StudyDoc/StudyDocTestSupport.h"

namespace ModalityTest {

// A study with one series and one image (the current one) carrying `tags`.
struct ImageStudy {
  StudyDocTest::Incoming incoming{"1.2.3", "1.2.3.4"};
  StudyDoc::XmlStudy& study = incoming.study;
  explicit ImageStudy(const std::map<std::string, std::string>& tags) { incoming.image("1.2.3.4.5", tags); }
  std::string Get(const char* key) const { return study.getSingletonTagAsString(key).c_str(); }
  bool Has(const char* key) const { return study.getpSingletonTag(key) != nullptr; }
};

// The attributes of a plain 16-bit monochrome image.
inline std::map<std::string, std::string> Mono(const std::string& sopClass, const std::string& photometric = "MONOCHROME2",
                                               const std::string& bitsStored = "16", const std::string& highBit = "15",
                                               const std::string& pixelRepresentation = "0") {
  return {{"00080016", sopClass},       {"00280004", photometric}, {"00280101", bitsStored},
          {"00280102", highBit},        {"00280103", pixelRepresentation}, {"00280100", "16"}};
}

// A Modality LUT Sequence element with one item per entry of `items`, each
// item holding the given (key, single text) children; a descriptor is a
// multi-value of three texts, the LUT data a multi-value of decimals.
inline SOS::Element* LUTSequence(const std::vector<std::map<std::string, std::vector<std::string>>>& items) {
  SOS::Element* sequence = new SOS::Element(ACE_CString("00283000"));
  SOS::MultiValue& list = sequence->addMulti();
  for (const auto& item : items) {
    SOS::MultiElementValue& children = list.addMultiElement();
    for (const auto& child : item) {
      if (child.second.size() == 1) {
        children.addSingle(child.first.c_str(), SOS::AttributeList(), -1).set(child.second[0].c_str());
      } else {
        SOS::MultiValue& values = children.addMulti(child.first.c_str(), SOS::AttributeList(), -1);
        for (const std::string& v : child.second) values.addSingle().set(v.c_str());
      }
    }
  }
  return sequence;
}

inline void AddElement(StudyDoc::XmlStudy& study, SOS::Element* element) {
  StudyDoc::ElementPtr owned(element);
  study.addSingletonTag(owned, true);
}

// An encoder manager holding a monochrome image of rows x columns values.
inline std::unique_ptr<DynamicEncodeMgr> Encoder(const std::vector<int32_t>& values, int rows, int columns) {
  std::unique_ptr<DynamicEncodeMgr> encoder(new DynamicEncodeMgr(rows, columns, 1));
  encoder->SetiFormat(CommonCodecMgr::MONOCHROME);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) encoder->LL(0, 0)[static_cast<ptrdiff_t>(r) * encoder->GetBufCols() + c] =
        values[static_cast<size_t>(r) * columns + c];
  return encoder;
}

inline std::vector<int32_t> Values(const CommonCodecMgr& manager) {
  std::vector<int32_t> out;
  for (int r = 0; r < manager.GetRows(); ++r)
    for (int c = 0; c < manager.GetCols(); ++c)
      out.push_back(manager.LL(0, 0)[static_cast<ptrdiff_t>(r) * manager.GetBufCols() + c]);
  return out;
}

inline void PutLE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline std::vector<uint8_t> Field(uint16_t tag, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  PutLE(out, tag, 2);
  PutLE(out, data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Codes the encoder's image and appends the coded modality-LUT field (when
// the encoder holds an inversion map), the fields given and the end mark.
inline std::vector<uint8_t> Code(DynamicEncodeMgr& encoder, const std::vector<uint8_t>& moreFields = {}) {
  encoder.ProcessFromCanonicalForm();
  uint32_t length = 0;
  const uint8_t* data = encoder.GetProcessedDataToStore(length);
  std::vector<uint8_t> coded(data, data + length);
  if (encoder.ModalityLUTInversionMapPresent()) {
    CommonCodecMgr::ByteArray field;
    uint32_t fieldLength = 0;
    encoder.BuildCodedModalityLUTField(true, field, fieldLength);
    PutLE(coded, VqkImageHeader::TAG_MODALITY_LUT, 2);
    coded.insert(coded.end(), field.get(), field.get() + fieldLength);
  }
  coded.insert(coded.end(), moreFields.begin(), moreFields.end());
  PutLE(coded, VqkImageHeader::TAG_END, 2);
  return coded;
}

inline std::vector<uint8_t> Code(const std::vector<int32_t>& values, int rows, int columns,
                                 const std::vector<uint8_t>& moreFields = {}) {
  return Code(*Encoder(values, rows, columns), moreFields);
}

}  // namespace ModalityTest

namespace ModalityTest {

using CodedImageBuilder::StoredImage;

inline std::vector<uint8_t> Stream(size_t length, uint8_t seed) {
  std::vector<uint8_t> stream(length);
  for (size_t i = 0; i < length; ++i) stream[i] = static_cast<uint8_t>(i * 7 + seed);
  return stream;
}

}  // namespace ModalityTest
