// Fuzz target over the decoding of the export and query values that a CORBA
// peer sends. The first input byte picks the value (bits 1-3) and the byte
// order (bit 0); the rest is its CDR encoding. Invariants: no crash, no
// undefined behaviour, no leak, nesting refused beyond the decoding limit,
// failures only as CORBA system exceptions; a value that decoded encodes
// again to bytes that decode to the same encoding, and a value whose
// decoding failed half way can still be encoded or is refused with BAD_PARAM.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ifacestubs/Dovrell.h"
#include "ifacestubs/OrbSetup.h"
#include "ifacestubs/Sarnith.h"

namespace {

// Strings are converted by the ORB's code sets, which exist once an ORB has
// started; a process that already runs one gets it back.
void startOrb() {
  static CORBA::ORB_ptr orb = [] {
    int argc = 0;
    return IfaceStubs::initOrb(argc, nullptr);
  }();
  (void)orb;
}

template <class T>
std::vector<unsigned char> encodeValue(const T& value, bool littleEndian) {
  cdrMemoryStream stream(0, true);  // padding zeroed, so two encodings compare
  stream.setByteSwapFlag(littleEndian);
  value >>= stream;
  const unsigned char* begin = static_cast<const unsigned char*>(stream.bufPtr());
  return std::vector<unsigned char>(begin, begin + stream.bufSize());
}

// A value left half decoded is encoded again only where it holds no
// enumeration outside a union: a structure's enumeration field that the
// decoding never reached is indeterminate, and reading it is undefined.
template <class T, bool encodeHalfDecoded = true>
void decodeValue(const uint8_t* data, size_t size, bool littleEndian) {
  std::vector<unsigned char> input(data, data + size);
  T value;
  bool decoded = false;
  try {
    cdrMemoryStream stream(input.data(), input.size());
    stream.setByteSwapFlag(littleEndian);
    value <<= stream;
    decoded = true;
  } catch (const CORBA::SystemException&) {
  }
  if (!decoded) {
    if (!encodeHalfDecoded) return;
    try {
      (void)encodeValue(value, littleEndian);
    } catch (const CORBA::BAD_PARAM&) {
    }
    return;
  }
  std::vector<unsigned char> first = encodeValue(value, littleEndian);
  T again;
  cdrMemoryStream stream(first.data(), first.size());
  stream.setByteSwapFlag(littleEndian);
  again <<= stream;  // what was decoded once decodes again
  if (encodeValue(again, littleEndian) != first) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  startOrb();
  const bool little = data[0] & 1;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  switch ((data[0] >> 1) % 6) {
    case 0: decodeValue<Sarnith::Composite>(body, length, little); break;
    case 1: decodeValue<Sarnith::Element::ValueUnion>(body, length, little); break;
    case 2: decodeValue<Dovrell::ExportItem2Seq, false>(body, length, little); break;
    case 3: decodeValue<Sarnith::QueryItemSeq, false>(body, length, little); break;
    case 4: decodeValue<Sarnith::ElementSeq>(body, length, little); break;
    default: decodeValue<Dovrell::DicomExportRequest, false>(body, length, little); break;
  }
  return 0;
}
