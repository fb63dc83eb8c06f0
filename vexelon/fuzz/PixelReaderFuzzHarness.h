// The DICOM pixel readers under fuzzing: the photometric readers (with the
// overlays they lift out of the cells), the palette and the modality LUT
// read from the study document. An input is
//
//   byte 0       bits 0-1: transfer syntax (explicit or implicit little
//                endian, RLE, lossless JPEG); bit 2: the second frame
//   text         up to the first NUL, one attribute a line, "KEY=VALUE":
//                KEY the eight hexadecimal digits of a tag; a VALUE with
//                '\' is a multi-value, one starting with '#' is binary
//                (hexadecimal digits, stored as the document stores binary
//                data); (0028,3002), (0028,3004) and (0028,3006) go into one
//                item of a Modality LUT Sequence
//   pixel data   everything after the NUL, the file the reader reads
//
// The image's rows and columns come from the text; an image of more than
// 2^14 pixels is not read (the readers' buffers follow the encoder's, which
// the harness sizes from the same figures). Refusals (-1, no reader,
// exceptions) are fine; anything else that escapes, crashes or reads outside
// its buffers is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/DICOMFormatReaders.h"
#include "vexelon/Transform/ModalityProcessors.h"
#include "vexelon/Transform/VexelonDICOMPalette.h"
#include "xml/Base/XmlStringConversion.h"

namespace PixelReaderFuzz {

inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

inline int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A one-image study document holding the attributes of `text`.
class Study {
 public:
  explicit Study(const std::string& text) {
    Calpeno::auto_ptr<StudyDoc::XmlSeries> series(new StudyDoc::XmlSeries());
    Calpeno::auto_ptr<StudyDoc::XmlImage> image(new StudyDoc::XmlImage(*series));
    StudyDoc::XmlSeries* raw = series.get();
    study_.addSeries("1.2.3", series);
    raw->addImage("1.2.3.1", image);
    for (const std::string& line : Split(text, '\n')) {
      if (line.size() < 9 || line[8] != '=') continue;
      const std::string key = line.substr(0, 8);
      bool hex = true;
      for (char c : key) hex = hex && Hex(c) >= 0 && !(c >= 'A' && c <= 'F');
      if (!hex) continue;
      const std::string value = line.substr(9);
      if (key == "00283002" || key == "00283004" || key == "00283006") {
        lut_.emplace_back(key, value);
      } else {
        Add(key, value);
      }
    }
    if (!lut_.empty()) AddLUTSequence();
  }
  StudyDoc::XmlStudy& study() { return study_; }
  long Number(const char* key) const {
    const ACE_CString v = study_.getSingletonTagAsString(key);
    return std::strtol(v.c_str(), nullptr, 10);
  }

 private:
  void Add(const std::string& key, const std::string& value) {
    if (!value.empty() && value[0] == '#') {
      std::vector<unsigned char> bytes;
      for (size_t i = 1; i + 1 < value.size(); i += 2) {
        const int high = Hex(value[i]), low = Hex(value[i + 1]);
        if (high < 0 || low < 0) break;
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
      }
      ACE_CString text;
      ConvertBinToXmlString(bytes.data(), static_cast<unsigned>(bytes.size()), text);
      study_.addSingletonTag(key.c_str(), text.c_str(), true);
    } else if (value.find('\\') != std::string::npos) {
      StudyDoc::ElementPtr element(new SOS::Element(key.c_str()));
      SOS::MultiValue& items = element->addMulti();
      for (const std::string& v : Split(value, '\\')) items.addSingle().set(v.c_str());
      study_.addSingletonTag(element, true);
    } else {
      study_.addSingletonTag(key.c_str(), value.c_str(), true);
    }
  }
  void AddLUTSequence() {
    StudyDoc::ElementPtr sequence(new SOS::Element(ACE_CString("00283000")));
    SOS::MultiElementValue& children = sequence->addMulti().addMultiElement();
    for (const auto& [key, value] : lut_) {
      const std::vector<std::string> values = Split(value, '\\');
      if (values.size() == 1) {
        children.addSingle(key.c_str(), SOS::AttributeList(), -1).set(values[0].c_str());
      } else {
        SOS::MultiValue& multi = children.addMulti(key.c_str(), SOS::AttributeList(), -1);
        for (const std::string& v : values) multi.addSingle().set(v.c_str());
      }
    }
    study_.addSingletonTag(sequence, true);
  }

  StudyDoc::XmlStudy study_;
  std::vector<std::pair<std::string, std::string>> lut_;
};

// True when the reader read the frame.
inline bool Run(const uint8_t* data, size_t size) {
  if (size < 1) return false;
  static const TRANSFER_SYNTAX syntaxes[4] = {EXPLICIT_LITTLE_ENDIAN, IMPLICIT_LITTLE_ENDIAN, RLE,
                                              JPEG_LOSSLESS_NON_HIER_14};
  const TRANSFER_SYNTAX syntax = syntaxes[data[0] & 3];
  const int frame = (data[0] >> 2) & 1;
  size_t end = 1;
  while (end < size && data[end] != 0) ++end;
  Study study(std::string(reinterpret_cast<const char*>(data + 1), end - 1));
  const size_t pixels = end < size ? end + 1 : size;

  auto attempt = [](auto&& body) {
    try {
      body();
    } catch (const std::exception&) {
    }
  };
  attempt([&] {
    VexelonDICOMPalette palette;
    palette.DecodePalette(study.study());
  });

  const long rows = study.Number("00280010"), columns = study.Number("00280011");
  if (rows <= 0 || columns <= 0 || columns > (1 << 14) / rows) return false;
  bool read = false;
  std::unique_ptr<DynamicEncodeMgr> encoder;
  attempt([&] {
    encoder.reset(new DynamicEncodeMgr(static_cast<int>(rows), static_cast<int>(columns), 3));
    std::FILE* file = std::tmpfile();
    if (!file) return;
    if (size > pixels) std::fwrite(data + pixels, 1, size - pixels, file);
    std::rewind(file);
    std::unique_ptr<DICOMReader> reader =
        FormatReaderFactory::CreateDICOMReader(study.study(), encoder.get(), file, syntax);
    if (reader) {
      reader->SetPixelDataStartLocation(0);
      reader->SetFrame(frame);
      std::rewind(file);
      read = reader->ReadPixelData() == 1;
    }
    reader.reset();
    std::fclose(file);
  });
  if (!read || !encoder) return false;
  attempt([&] {
    Calpeno::auto_ptr<ModalityProcessor> processor = ModalityProcessorFactory::CreateModalityProcessor(study.study());
    if (!processor.get()) return;
    processor->SetEM(encoder.get());
    processor->PreProcess();
  });
  return true;
}

}  // namespace PixelReaderFuzz
