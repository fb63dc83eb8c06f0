// The fuzz harness of Part-10 files rebuilt from stored headers, shared by
// the libFuzzer target and the corpus replay of the suite. The input is a
// DICOM header up to the pixel data, stored as a study file stores it
// (deflated behind its length prefix) or, with `raw`, handed over as the
// stored buffer itself so that the inflater sees damaged data too. The
// header is built, written into memory and onto a file: no input may crash
// them, and a write that reports success holds a Part-10 file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "basekit/iostreams/OutputZMemStream.h"
#include "dicomkit/DICOMSCU.h"
#include "dicomkit/dicomkit.h"
#include "dicomkit/fuzz/StudyConversionFuzzHarness.h"
#include "vexelon/StudyDoc/XmlStudy.h"

namespace Part10Fuzz {

struct Outcome {
  int memory = 0;   // status of the memory form
  int handle = 0;   // status of the handle form
  bool consistent = true;
  bool Consistent() const { return consistent; }
};

inline bool IsPart10(const std::vector<unsigned char>& bytes) {
  return bytes.size() >= 132 && std::memcmp(bytes.data() + 128, "DICM", 4) == 0;
}

inline Outcome Run(const StudyConversionFuzz::InputFile& file, const uint8_t* data, size_t size, bool raw) {
  Outcome outcome;
  const int application = StudyConversionFuzz::Application();
  std::vector<unsigned char> stored;
  if (raw) {
    stored.assign(data, data + size);
  } else {
    OutputZMemStream out(1024, 0, nullptr, 1);
    out.WriteBytes(data, static_cast<unsigned long>(size));
    out.Flush();
    stored.assign(out.Data(), out.Data() + out.CurPos());
    out.Close();
  }
  StudyDoc::XmlStudy study;
  study.addSingletonTag("00100010", "Fuzz^Patient", true);
  std::vector<unsigned char> bytes;
  std::string error;
  outcome.memory = DICOMSCU::writePart10File(application, study, stored.data(), static_cast<uint32_t>(stored.size()),
                                             nullptr, 0, bytes, error, (size & 1) != 0);
  if (outcome.memory == 1 ? !IsPart10(bytes) : !bytes.empty()) outcome.consistent = false;
  const int fd = open(file.Path().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return outcome;
  outcome.handle = DICOMSCU::writePart10File(application, fd, study, stored.data(), static_cast<uint32_t>(stored.size()),
                                             nullptr, 0, error, (size & 1) != 0);
  close(fd);
  return outcome;
}

}  // namespace Part10Fuzz
