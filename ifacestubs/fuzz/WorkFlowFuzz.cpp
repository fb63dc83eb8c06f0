// Fuzz target over the decoding of the user work-flow values that a CORBA
// peer sends: a node list, a user list and one user's log-on information.
// The first input byte picks the value (bits 1-2) and the byte order (bit 0);
// the rest is its CDR encoding. Invariants: no crash, no undefined behaviour,
// no leak, failures only as CORBA system exceptions (a node type outside its
// enumeration among them); a value that decoded encodes again to bytes that
// decode to the same encoding.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ifacestubs/OrbSetup.h"
#include "ifacestubs/UserWorkFlow.h"

namespace {

void startWorkFlowOrb() {
  static CORBA::ORB_ptr orb = [] {
    int argc = 0;
    return IfaceStubs::initOrb(argc, nullptr);
  }();
  (void)orb;
}

template <class T>
std::vector<unsigned char> encodeWorkFlowValue(const T& value, bool littleEndian) {
  cdrMemoryStream stream(0, true);  // padding zeroed, so two encodings compare
  stream.setByteSwapFlag(littleEndian);
  value >>= stream;
  const unsigned char* begin = static_cast<const unsigned char*>(stream.bufPtr());
  return std::vector<unsigned char>(begin, begin + stream.bufSize());
}

// A value left half decoded is not encoded again: a node's type that the
// decoding never reached is indeterminate.
template <class T>
void decodeWorkFlowValue(const uint8_t* data, size_t size, bool littleEndian) {
  std::vector<unsigned char> input(data, data + size);
  T value;
  try {
    cdrMemoryStream stream(input.data(), input.size());
    stream.setByteSwapFlag(littleEndian);
    value <<= stream;
  } catch (const CORBA::SystemException&) {
    return;
  }
  std::vector<unsigned char> first = encodeWorkFlowValue(value, littleEndian);
  T again;
  cdrMemoryStream stream(first.data(), first.size());
  stream.setByteSwapFlag(littleEndian);
  again <<= stream;  // what was decoded once decodes again
  if (encodeWorkFlowValue(again, littleEndian) != first) __builtin_trap();
}

}  // namespace

int WorkFlowFuzzOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  startWorkFlowOrb();
  const bool little = data[0] & 1;
  switch ((data[0] >> 1) % 3) {
    case 0: decodeWorkFlowValue<UserWorkFlow::Nodes>(data + 1, size - 1, little); break;
    case 1: decodeWorkFlowValue<UserWorkFlow::Users>(data + 1, size - 1, little); break;
    default: decodeWorkFlowValue<UserWorkFlow::LogonInfo>(data + 1, size - 1, little); break;
  }
  return 0;
}

#ifndef WORKFLOW_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return WorkFlowFuzzOneInput(data, size); }
#endif
