// The toolkit's own copy of a caller's exception: keeps its what() text, so
// a status or REST exception owns its inner exception and copies it when it
// is copied, never sharing it.
#pragma once

#include <exception>
#include <memory>
#include <string>

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {
namespace Internals {

class CopiedException : public std::exception {
 public:
  explicit CopiedException(const char* text) : text_(text ? text : "") {}
  const char* what() const noexcept override { return text_.c_str(); }

  static std::unique_ptr<std::exception> Of(const std::exception* original) {
    return original ? std::unique_ptr<std::exception>(new CopiedException(original->what())) : nullptr;
  }

 private:
  std::string text_;
};

}  // namespace Internals
}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
