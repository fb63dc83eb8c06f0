// The study document reader under fuzzing. An input that starts with 'E'
// holds the texts of a document's entities (root, study, images, update)
// separated by NUL bytes; each is compressed and the reader gets them as
// entities, resolving the root's references. Any other input is one
// self-contained document read from a stream. Each is read with and without
// discarding image tags. Refusals (exceptions) are fine; anything else that
// escapes, crashes or leaks is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "basekit/iostreams/InputMemStream.h"
#include "basekit/iostreams/OutputZMemStream.h"
#include "vexelon/StudyDoc/StudyBuilder.h"

namespace StudyReaderFuzz {

inline StudyDoc::XmlZEntities Entities(const uint8_t* data, size_t size) {
  static const char* const names[4] = {"1.2.xml", "1.2_Study.xml", "1.2_Images.xml", "1.2_Update.xml"};
  StudyDoc::XmlZEntities entities;
  size_t start = 1;
  for (int part = 0; part < 4 && start <= size; ++part) {
    size_t end = start;
    while (end < size && data[end] != 0) ++end;
    OutputZMemStream out(1024, 0, nullptr, 1);
    out.WriteBytes(data + start, end - start);
    out.Flush();
    entities.push_back(StudyDoc::XmlZEntity::Copy(names[part], out.Data(), static_cast<uint32_t>(out.CurPos())));
    start = end + 1;
  }
  return entities;
}

// True when the document was read without an exception.
inline bool Run(const uint8_t* data, size_t size) {
  const bool asEntities = size > 0 && data[0] == 'E';
  bool read = false;
  for (int discard = 0; discard < 2; ++discard) {
    StudyDoc::XmlStudy study;
    StudyDoc::StudyBuilder builder(study);
    builder.SetDiscardImageTags(discard != 0);
    try {
      if (asEntities) {
        builder.Build(Entities(data, size));
      } else {
        InputMemStream stream(data, static_cast<unsigned long>(size));
        builder.Build(stream);
      }
      read = true;
    } catch (const std::exception&) {
    }
  }
  return read;
}

}  // namespace StudyReaderFuzz
