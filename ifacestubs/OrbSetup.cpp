#include "ifacestubs/OrbSetup.h"

#include <omniORB4/internal/giopStream.h>
#include <omniORB4/internal/giopStreamImpl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Registry.h"

namespace {

// omniORB holds each count or length of a GIOP request header to the bytes
// the message still has; while more fragments are announced it takes the
// whole message size limit for that, so a request of a hundred bytes that
// claims 117 million service contexts made it allocate 32 bytes for each
// (3.76 GB) before any interceptor or servant saw the request. No option of
// omniORB bounds it and its interceptors run after the header is read, so
// the bound sits in the functions omniORB reads request headers with (its
// table of GIOP versions, from its installed internal headers): while a
// request header is read, a claim may count on at most HeaderBytes more.
// Headers hold an object key, an operation name and a few contexts.
constexpr size_t HeaderBytes = 1024 * 1024;

thread_local bool t_readingHeader = false;

// omniORB's own functions of GIOP 1.0, 1.1 and 1.2 (by minor version).
struct GiopFunctions {
  void (*requestHeader)(omni::giopStream*) = nullptr;
  void (*locateRequest)(omni::giopStream*) = nullptr;
  size_t (*remaining)(omni::giopStream*) = nullptr;
};
GiopFunctions g_own[3];
std::mutex g_boundLock;

const GiopFunctions& OwnFunctions(omni::giopStream* stream) { return g_own[stream->impl()->version().minor]; }

class ReadingHeader {
 public:
  ReadingHeader() { t_readingHeader = true; }
  ~ReadingHeader() { t_readingHeader = false; }
  ReadingHeader(const ReadingHeader&) = delete;
  ReadingHeader& operator=(const ReadingHeader&) = delete;
};

void BoundedRequestHeader(omni::giopStream* stream) {
  ReadingHeader reading;
  OwnFunctions(stream).requestHeader(stream);
}

void BoundedLocateRequest(omni::giopStream* stream) {
  ReadingHeader reading;
  OwnFunctions(stream).locateRequest(stream);
}

size_t BoundedRemaining(omni::giopStream* stream) {
  const size_t remaining = OwnFunctions(stream).remaining(stream);
  return t_readingHeader ? std::min(remaining, HeaderBytes) : remaining;
}

// Once the ORB has registered its GIOP versions; again after a new ORB_init.
void BoundRequestHeaders() {
  std::lock_guard<std::mutex> guard(g_boundLock);
  for (CORBA::Octet minor = 0; minor < 3; ++minor) {
    const GIOP::Version version = {1, minor};
    omni::giopStreamImpl* impl = omni::giopStreamImpl::matchVersion(version);
    if (!impl || impl->unmarshalRequestHeader == BoundedRequestHeader) continue;
    g_own[minor].requestHeader = impl->unmarshalRequestHeader;
    g_own[minor].locateRequest = impl->unmarshalLocateRequest;
    g_own[minor].remaining = impl->inputRemaining;
    impl->inputRemaining = BoundedRemaining;
    impl->unmarshalLocateRequest = BoundedLocateRequest;
    impl->unmarshalRequestHeader = BoundedRequestHeader;
  }
}

}  // namespace

namespace IfaceStubs {

const char* const CorbaSettingsKey = "HKLM\\SOFTWARE\\Calpeno\\Corba";
const char* const MaxMessageBytesSetting = "MaxMessageBytes";

uint32_t MaxMessageBytes() {
  const auto value = Platform::Registry::GetDWord(CorbaSettingsKey, MaxMessageBytesSetting);
  if (!value || *value == 0) return DefaultMaxMessageBytes;
  return *value < SmallestMaxMessageBytes ? SmallestMaxMessageBytes : *value;
}

CORBA::ORB_ptr initOrb(int& argc, char** argv, const char* const options[][2]) {
  const std::string maxMessage = std::to_string(MaxMessageBytes());
  size_t given = 0;
  bool callerSetsSize = false;
  for (; options && options[given][0]; ++given)
    callerSetsSize = callerSetsSize || std::strcmp(options[given][0], "giopMaxMsgSize") == 0;
  // The caller's pairs, the size unless the caller set it, then a null pair.
  const size_t pairs = given + (callerSetsSize ? 0 : 1) + 1;
  const auto table = std::make_unique<const char* [][2]>(pairs);  // all null
  for (size_t i = 0; i < given; ++i) {
    table[i][0] = options[i][0];
    table[i][1] = options[i][1];
  }
  if (!callerSetsSize) {
    table[given][0] = "giopMaxMsgSize";
    table[given][1] = maxMessage.c_str();
  }
  CORBA::ORB_ptr orb = CORBA::ORB_init(argc, argv, "omniORB4", table.get());
  BoundRequestHeaders();
  return orb;
}

}  // namespace IfaceStubs
