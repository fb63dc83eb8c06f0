// The study document's exceptions. XmlStudyDocException: a missing tag,
// series or image, a key that is no tag number. ImageMissingException: the
// deleted-images record was asked for an image it does not hold as deleted
// (the text is the image UID). what() gives the message; both copy freely.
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

class VEXELON_EXPORT ImageMissingException : public std::exception {
 public:
  explicit ImageMissingException(const char* text) : text_(text ? text : "") {}
  ~ImageMissingException() override;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace StudyDoc
