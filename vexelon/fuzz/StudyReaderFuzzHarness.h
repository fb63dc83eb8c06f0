// The study document reader under fuzzing: the input is one self-contained
// study document (no external entities) read into a fresh model with every
// option combination that changes the handler's path. Refusals (exceptions)
// are fine; anything else that escapes, crashes or leaks is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

#include "basekit/iostreams/InputMemStream.h"
#include "vexelon/StudyDoc/StudyBuilder.h"

namespace StudyReaderFuzz {

// True when the document was read without an exception.
inline bool Run(const uint8_t* data, size_t size) {
  bool read = false;
  for (int discard = 0; discard < 2; ++discard) {
    StudyDoc::XmlStudy study;
    StudyDoc::StudyBuilder builder(study);
    builder.SetDiscardImageTags(discard != 0);
    InputMemStream stream(data, static_cast<unsigned long>(size));
    try {
      builder.Build(stream);
      read = true;
    } catch (const std::exception&) {
    }
  }
  return read;
}

}  // namespace StudyReaderFuzz
