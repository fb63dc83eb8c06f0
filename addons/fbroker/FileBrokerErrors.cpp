#include "addons/fbroker/FileBrokerErrors.h"

#include <cerrno>

namespace FileBroker {

int32_t ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return kErrorSuccess;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENOENT:
    case ENOTDIR:
      return kErrorPathNotFound;
    default:
      return kErrorFailure;
  }
}

}  // namespace FileBroker
