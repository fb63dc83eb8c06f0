// The system error codes the file services answer, and the one place where
// an errno becomes one of them.
#pragma once

#include <cstdint>

#include "addons/fbroker/FBrokerExport.h"

namespace FileBroker {

constexpr int32_t kErrorSuccess = 0;
// A folder on the way to the path is missing (or is not a folder).
constexpr int32_t kErrorPathNotFound = 3;
// The file or folder exists already.
constexpr int32_t kErrorAlreadyExists = 183;
// No right to do it (EACCES, EPERM, EROFS).
constexpr int32_t kErrorAccessDenied = 5;
// Any other failure.
constexpr int32_t kErrorFailure = -1;

// EEXIST -> 183, ENOENT and ENOTDIR -> 3, EACCES, EPERM and EROFS -> 5,
// 0 -> 0, anything else -> -1.
FBROKER_EXPORT int32_t ErrorFromErrno(int error);

// The file operations answer the same codes as unsigned 32-bit values
// (-1 is 0xFFFFFFFF).
inline uint32_t AsCode(int32_t error) { return static_cast<uint32_t>(error); }
// ErrorFromErrno of errno, as such a value.
FBROKER_EXPORT uint32_t LastErrorCode();

}  // namespace FileBroker
