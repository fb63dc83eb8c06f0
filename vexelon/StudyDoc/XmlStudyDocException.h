// The study document's exception: a missing tag, series or image, a key that
// is no tag number. what() gives the message.
#pragma once

#include <exception>
#include <string>

#include "vexelon/VexelonExport.h"

namespace StudyDoc {

class VEXELON_EXPORT XmlStudyDocException : public std::exception {
 public:
  explicit XmlStudyDocException(const std::string& text) : text_(text) {}
  explicit XmlStudyDocException(const char* text) : text_(text ? text : "") {}
  ~XmlStudyDocException() override;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace StudyDoc
