// The exceptions of the study file layer (file access, components, the
// directory, transactions, the crash log and upgrades). Callers tell failures
// apart by class; everything above catches std::exception and shows what().
//
// Where a class takes a source file and line, "(file:line)" is appended to
// its text when a source file is given; a null text counts as empty.
// OSError and BadFile log themselves at debug level when constructed.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "vexelon/VexelonExport.h"

// A text exception: what() is the text built at construction.
class VEXELON_EXPORT StudyFileException : public std::exception {
 public:
  explicit StudyFileException(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// A failing OS call, or a lock that cannot be taken: message, blank, path.
class VEXELON_EXPORT OSError : public StudyFileException {
 public:
  OSError(const char* message, const char* path, const char* sourceFile = nullptr, int line = 0);
};

// The file would grow past FileRef::VQKFF_MAX_FILE_SIZE.
class VEXELON_EXPORT FileTooLarge : public StudyFileException {
 public:
  explicit FileTooLarge(const char* text = "") : StudyFileException(text ? text : "") {}
};

// Invalid file header or unknown file state: message + detail + position.
class VEXELON_EXPORT BadFile : public StudyFileException {
 public:
  BadFile(const char* message, const char* detail, const char* sourceFile = nullptr, int line = 0);
};

// An invalid component header, a failed grow: message + position.
class VEXELON_EXPORT InvalidComponent : public StudyFileException {
 public:
  InvalidComponent(const char* message, const char* sourceFile = nullptr, int line = 0);
};

// Creating a component that exists; keeps the existing component's id.
class VEXELON_EXPORT ComponentAlreadyExists : public std::runtime_error {
 public:
  ComponentAlreadyExists(const char* name, const char* path, uint32_t idLow, uint32_t idHigh);
  const char* what() const noexcept override { return text_.c_str(); }
  uint32_t IdLow() const { return idLow_; }
  uint32_t IdHigh() const { return idHigh_; }
  uint64_t Id() const { return (static_cast<uint64_t>(idHigh_) << 32) | idLow_; }

 private:
  std::string text_;
  uint32_t idLow_;
  uint32_t idHigh_;
};

class VEXELON_EXPORT ComponentNotFound : public StudyFileException {
 public:
  ComponentNotFound(const char* name, const char* path);
};

class VEXELON_EXPORT BadReference : public std::runtime_error {
 public:
  BadReference() : std::runtime_error("Null File Reference") {}
};

class VEXELON_EXPORT FilePermissionError : public std::runtime_error {
 public:
  FilePermissionError() : std::runtime_error("File Permissions Error") {}
};

class VEXELON_EXPORT VersionError : public std::runtime_error {
 public:
  VersionError() : std::runtime_error("Version Error") {}
};

// Access outside a transaction, a null component, crash-log failures.
class VEXELON_EXPORT TransactionError : public StudyFileException {
 public:
  TransactionError(const char* message, const char* detail, const char* sourceFile = nullptr,
                   int line = 0);
};

// A flush of a component failed.
class VEXELON_EXPORT FileWriteError : public StudyFileException {
 public:
  explicit FileWriteError(const char* text) : StudyFileException(text ? text : "") {}
};

// What `read` makes of bytes of a study file counts only once `check` holds
// after it: the question whether the file still backs what was read
// (FileRef::CheckUnchanged, VqkComponent::CheckBacked or CheckRead), which
// raises BadFile naming the file when it does not. A failure `read` met (a
// name not found in entries a copy had not written yet, zeros past a cut)
// is that change when the file changed, and `check` raises in its place;
// otherwise the failure goes on as it was. BadFile from `read` itself goes
// on unchecked.
template <class Read, class Check>
auto CheckedRead(Read read, Check check) -> decltype(read()) {
  try {
    if constexpr (std::is_void_v<decltype(read())>) {
      read();
      check();
    } else {
      auto answer = read();
      check();
      return answer;
    }
  } catch (const BadFile&) {
    throw;
  } catch (...) {
    check();
    throw;
  }
}

// The position suffix "(file:line)", empty without a source file.
std::string StudyFileSourcePosition(const char* sourceFile, int line);
