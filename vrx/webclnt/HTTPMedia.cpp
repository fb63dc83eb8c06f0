/*
 * Maps a transport number to one factory object, built under a lock on the first lookup and
 * returned again afterwards. Instance without an argument looks up the type SetType stored last,
 * so changing the type redirects later lookups but leaves a factory pointer already handed out as
 * it was.
 */
#include "vrx/webclnt/HTTPMedia.h"

#include <ace/Guard_T.h>
#include <ace/Recursive_Thread_Mutex.h>

#include <atomic>
#include <map>

#include "vrx/webclnt/ACEHttpMedia.h"
#include "vrx/webclnt/WinHttpHttpMedia.h"

namespace HTTPClient {

const ACE_CString HTTPMedia::DEFAULT_HTTP_VERSION("HTTP/1.0");

namespace {

std::atomic<int> mediaType{TRANSPORT_ACE};

ACE_Recursive_Thread_Mutex& registryLock() {
  static ACE_Recursive_Thread_Mutex lock;
  return lock;
}

// Factories live until the process ends (never destroyed: connections may
// still be used from static destructors of callers).
std::map<int, HTTPMedia*>& instances() {
  static auto* map = new std::map<int, HTTPMedia*>;
  return *map;
}

}  // namespace

HTTPMedia::~HTTPMedia() = default;

HTTPMedia* HTTPMedia::Instance(int type) {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, registryLock(), nullptr);
  auto it = instances().find(type);
  // A null from CreateInstance is stored like a factory, so an unknown type is found on the next
  // lookup and gives null again.
  if (it == instances().end()) it = instances().emplace(type, CreateInstance(type)).first;
  return it->second;
}

HTTPMedia* HTTPMedia::Instance() { return Instance(mediaType.load()); }

void HTTPMedia::SetType(eTRANSPORTTYPE type) { mediaType = type; }

eTRANSPORTTYPE HTTPMedia::GetType() { return static_cast<eTRANSPORTTYPE>(mediaType.load()); }

HTTPMedia* HTTPMedia::CreateInstance(int type) {
  switch (type) {
    case TRANSPORT_ACE:
      return new ACEHttpMedia;
    case TRANSPORT_WINHTTP:
      return new WinHttpHttpMedia;
    default:
      return nullptr;
  }
}

}  // namespace HTTPClient
