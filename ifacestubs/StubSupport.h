// Small helpers that the generated stubs and skeletons call.
//
// - omniORB stops the process when it is asked to marshal a null string; the
//   generated code passes every string through stringOrEmpty() first, so a
//   null string member or argument travels as the empty string.
// - A servant may raise a user exception that its operation does not declare.
//   The request did complete, so the caller gets UNKNOWN with completion
//   status YES (omniORB's own server answer would say MAYBE).
// - A value that holds a sequence of its own type (a query element tree) is
//   decoded recursively; each such level counts on the decoding thread, and
//   a value nested deeper than kMaxDecodeDepth is refused with MARSHAL
//   before the peer's bytes can exhaust the stack.
#pragma once

#include <omniORB4/CORBA.h>
#include <omniORB4/callDescriptor.h>

#include <cstring>

namespace IfaceStubs {

inline const char* stringOrEmpty(const char* text) { return text ? text : ""; }

// Called in a catch block of a servant upcall: rethrows a user exception of
// the operation's raises clause, turns any other into UNKNOWN.
[[noreturn]] inline void rethrowUserException(omniCallDescriptor* call, const CORBA::UserException& raised) {
  const char* const* listed = call->user_excns();
  for (int i = 0; i < call->n_user_excns(); ++i) {
    if (std::strcmp(listed[i], raised._rep_id()) == 0) throw;
  }
  throw CORBA::UNKNOWN(omni::UNKNOWN_UserException, CORBA::COMPLETED_YES);
}

// Levels of nesting a decoded value may have.
constexpr int kMaxDecodeDepth = 1000;

// One level of a recursive value being decoded, for as long as it lives.
class DecodeDepth {
 public:
  explicit DecodeDepth(cdrStream& stream) {
    if (++depth() > kMaxDecodeDepth) {
      --depth();
      throw CORBA::MARSHAL(0, static_cast<CORBA::CompletionStatus>(stream.completion()));
    }
  }
  ~DecodeDepth() { --depth(); }
  DecodeDepth(const DecodeDepth&) = delete;
  DecodeDepth& operator=(const DecodeDepth&) = delete;

 private:
  static int& depth() {
    static thread_local int levels = 0;
    return levels;
  }
};

}  // namespace IfaceStubs
