// What the generated stubs and skeletons call to run the interception points
// around one call; not for other code.
#pragma once

#include "ifacestubs/Interception/RequestInterception.h"
#include "ifacestubs/StubSupport.h"

#include <omniORB4/CORBA.h>

#include <new>

namespace Interception {

// Value copies into an Any, as the generated request information needs them.
inline void insertCopy(CORBA::Any& any, const char* text) { any <<= IfaceStubs::stringOrEmpty(text); }
inline void insertCopy(CORBA::Any& any, bool value) { any <<= CORBA::Any::from_boolean(value); }
inline void insertCopy(CORBA::Any& any, CORBA::Octet value) { any <<= CORBA::Any::from_octet(value); }
template <class T>
void insertCopy(CORBA::Any& any, const T* value) {
  any <<= *value;
}
template <class T>
void insertCopy(CORBA::Any& any, const T& value) {
  any <<= value;
}
// An inout structure is held by pointer, which the Any's pointer form of
// insertion would adopt: its value is copied instead.
template <class T>
void insertInout(CORBA::Any& any, T* value) {
  insertCopy(any, const_cast<const T*>(value));
}
template <class T>
void insertInout(CORBA::Any& any, const T& value) {
  insertCopy(any, value);
}

inline ExceptionList exceptionList(const CORBA::TypeCode_ptr* table, size_t count) {
  ExceptionList list;
  list.reserve(count);
  for (size_t i = 0; i < count; ++i) list.emplace_back(CORBA::TypeCode::_duplicate(table[i]));
  return list;
}

IFACESTUBS_EXPORT bool serverInterceptorsPresent();
IFACESTUBS_EXPORT bool clientInterceptorsPresent();
IFACESTUBS_EXPORT std::vector<std::shared_ptr<ServerRequestInterceptor>> serverInterceptors();
IFACESTUBS_EXPORT std::vector<std::shared_ptr<ClientRequestInterceptor>> clientInterceptors();

// Runs send_exception for a caught exception; throws the forward (as omniORB's
// LOCATION_FORWARD) when an interceptor asks for one.
IFACESTUBS_EXPORT void serverException(ServerRequestInfo& info,
                                       const std::vector<std::shared_ptr<ServerRequestInterceptor>>& list,
                                       const CORBA::Exception& raised, ReplyStatus status);
[[noreturn]] IFACESTUBS_EXPORT void serverForward(ServerRequestInfo& info, const ForwardRequest& forward);

// One upcall: receive_request, the servant call, then send_reply; a CORBA
// exception from any of them goes to send_exception and then on to the ORB
// (user exceptions through onUserException, which rethrows or converts).
// An allocation that fails (std::bad_alloc) is the system exception
// NO_MEMORY, which the interceptors see in send_exception (omniORB answers
// the caller with NO_MEMORY itself, but past the interceptors).
template <class Call, class OnUserException>
void runServerUpcall(ServerRequestInfo& info, Call&& call, OnUserException&& onUserException) {
  if (!serverInterceptorsPresent()) {
    try {
      call();
    } catch (const CORBA::UserException& raised) {
      onUserException(raised);
    }
    return;
  }
  const auto list = serverInterceptors();
  try {
    for (const auto& interceptor : list) interceptor->receive_request(info);
    call();
    info.recordResult();
    info.recordStatus(SUCCESSFUL);
    for (const auto& interceptor : list) interceptor->send_reply(info);
  } catch (const ForwardRequest& forward) {
    serverForward(info, forward);
  } catch (const CORBA::SystemException& raised) {
    serverException(info, list, raised, SYSTEM_EXCEPTION);
    throw;
  } catch (const CORBA::UserException& raised) {
    serverException(info, list, raised, USER_EXCEPTION);
    onUserException(raised);
  } catch (const std::bad_alloc&) {
    const CORBA::NO_MEMORY raised(0, CORBA::COMPLETED_MAYBE);
    serverException(info, list, raised, SYSTEM_EXCEPTION);
    throw raised;
  }
}

// One call through a stub. The invocation runs send_request (through the
// call descriptor's hook) just before a request for a remote object is
// marshalled, for each attempt; afterwards receive_reply or receive_exception
// follows when a request went out. Collocated calls run none of them.
IFACESTUBS_EXPORT void clientSendRequest(ClientRequestInfo& info);
IFACESTUBS_EXPORT void clientException(ClientRequestInfo& info, const CORBA::Exception& raised, ReplyStatus status);
IFACESTUBS_EXPORT void clientReply(ClientRequestInfo& info);

template <class Invoke>
void runClientCall(ClientRequestInfo& info, ClientRequestInfo*& hook, Invoke&& invoke) {
  if (!clientInterceptorsPresent()) {
    invoke();
    return;
  }
  info.interceptors = clientInterceptors();
  hook = &info;
  try {
    invoke();
  } catch (const CORBA::SystemException& raised) {
    clientException(info, raised, SYSTEM_EXCEPTION);
    throw;
  } catch (const CORBA::UserException& raised) {
    clientException(info, raised, USER_EXCEPTION);
    throw;
  }
  clientReply(info);
}

}  // namespace Interception

namespace Interception {
// An Any of the void type code: the result of a void operation.
IFACESTUBS_EXPORT CORBA::Any voidAny();
}  // namespace Interception
