/*
 * Builds the range error, putting the details into one readable message while keeping each value
 * for callers.
 */
#include "basekit/Base/ByteReader.h"

namespace Calpeno {

namespace {
std::string Describe(const std::string& what, size_t offset, size_t wanted, size_t available) {
  return what + " at offset " + std::to_string(offset) + ": needs " + std::to_string(wanted) + " bytes, " +
         std::to_string(available) + " remain";
}
}  // namespace

// The base class is initialised before the members, so Describe must be given the parameters.
ByteRangeError::ByteRangeError(const std::string& what, size_t offset, size_t wanted, size_t available)
    : std::runtime_error(Describe(what, offset, wanted, available)),
      what_(what),
      offset_(offset),
      wanted_(wanted),
      available_(available) {}

}  // namespace Calpeno
