// Request interception for the generated stubs and skeletons.
//
// omniORB has no portable interceptors. This is the small view of a request
// that the system's interceptors need, built by the generated code of every
// operation (see ifacestubs/omniidl/calpeno_cxx.py):
//
// - A server interceptor sees each request that arrives through the ORB for
//   a servant of this process: receive_request after the arguments are
//   decoded, then send_reply or send_exception. Collocated calls and the
//   built-in _is_a, _non_existent and _interface requests are not shown.
// - A client interceptor sees each remote call made through a stub:
//   send_request just before each attempt is sent (omniORB repeats an
//   attempt itself after a location forward), then receive_reply or
//   receive_exception. Collocated calls are not shown.
//
// The request information refers to the call's own arguments and result and
// copies nothing until an interceptor asks: arguments(), exceptions() and
// result() each build a new, independent value. It is valid only during the
// interception point it is handed to.
//
// Interceptors are registered process-wide and may be called from any ORB
// thread at once. An interceptor that throws ForwardRequest from
// receive_request or send_exception answers the request with a location
// forward to the given object; any CORBA exception it throws replaces the
// outcome of the request.
#pragma once

#include "ifacestubs/IfaceStubsExport.h"

#include <omniORB4/CORBA.h>

#include <memory>
#include <vector>

namespace Interception {

enum ParameterMode { PARAM_IN, PARAM_OUT, PARAM_INOUT };

struct Parameter {
  CORBA::Any argument;
  ParameterMode mode = PARAM_IN;
};
using ParameterList = std::vector<Parameter>;
using ExceptionList = std::vector<CORBA::TypeCode_var>;

enum ReplyStatus {
  SUCCESSFUL = 0,
  SYSTEM_EXCEPTION = 1,
  USER_EXCEPTION = 2,
  LOCATION_FORWARD = 3,
  TRANSPORT_RETRY = 4,
  NO_REPLY_YET = -1
};

// What the generated code knows of one operation of one call: the values of
// its in-arguments, its raises clause and its result.
class OperationData {
 public:
  virtual ~OperationData() = default;
  virtual ParameterList arguments() const = 0;
  virtual ExceptionList exceptions() const = 0;
  // The recorded result; an Any of the void type code for a void operation.
  virtual CORBA::Any result() const = 0;
};

class IFACESTUBS_EXPORT RequestInfo {
 public:
  RequestInfo(const char* operation, const OperationData& data) : operation_(operation), data_(data) {}
  virtual ~RequestInfo();
  RequestInfo(const RequestInfo&) = delete;
  RequestInfo& operator=(const RequestInfo&) = delete;

  const char* operation() const { return operation_; }
  ParameterList arguments() const { return data_.arguments(); }
  ExceptionList exceptions() const { return data_.exceptions(); }
  // Empty (type code null) until a result is recorded at a successful reply.
  CORBA::Any result() const;
  ReplyStatus reply_status() const { return status_; }
  // The exception being sent or received (null when there is none).
  const CORBA::Exception* exception() const { return exception_.get(); }
  CORBA::Object_ptr forward_reference() const { return forward_.in(); }

  // For the generated code.
  void recordResult() { resultRecorded_ = true; }
  void recordStatus(ReplyStatus status) { status_ = status; }
  void recordException(const CORBA::Exception& raised, ReplyStatus status);
  void recordForward(CORBA::Object_ptr target);

 private:
  const char* operation_;
  const OperationData& data_;
  bool resultRecorded_ = false;
  ReplyStatus status_ = NO_REPLY_YET;
  std::unique_ptr<CORBA::Exception> exception_;
  CORBA::Object_var forward_;
};

class IFACESTUBS_EXPORT ServerRequestInfo : public RequestInfo {
 public:
  ServerRequestInfo(const char* operation, const OperationData& data, omniServant* target)
      : RequestInfo(operation, data), target_(target) {}
  // New string owned by the caller: the servant's most derived repository id.
  char* target_most_derived_interface() const;
  // What the servant's own _is_a answers.
  CORBA::Boolean target_is_a(const char* repositoryId) const;

 private:
  omniServant* target_;
};

class ClientRequestInterceptor;

class IFACESTUBS_EXPORT ClientRequestInfo : public RequestInfo {
 public:
  ClientRequestInfo(const char* operation, const OperationData& data, CORBA::Object_ptr target)
      : RequestInfo(operation, data), target_(target) {}
  CORBA::Object_ptr target() const { return target_; }

  // For the generated code: the interceptors of this call, and whether a
  // request went out (a collocated call sends none).
  std::vector<std::shared_ptr<ClientRequestInterceptor>> interceptors;
  bool sent = false;

 private:
  CORBA::Object_ptr target_;
};

class ServerRequestInterceptor {
 public:
  virtual ~ServerRequestInterceptor() = default;
  virtual void receive_request(ServerRequestInfo&) {}
  virtual void send_reply(ServerRequestInfo&) {}
  virtual void send_exception(ServerRequestInfo&) {}
};

class ClientRequestInterceptor {
 public:
  virtual ~ClientRequestInterceptor() = default;
  virtual void send_request(ClientRequestInfo&) {}
  virtual void receive_reply(ClientRequestInfo&) {}
  virtual void receive_exception(ClientRequestInfo&) {}
};

// Thrown by a server interceptor to answer the request with a forward.
struct ForwardRequest {
  explicit ForwardRequest(CORBA::Object_ptr target) : forward(CORBA::Object::_duplicate(target)) {}
  ForwardRequest(const ForwardRequest& other) : forward(CORBA::Object::_duplicate(other.forward.in())) {}
  CORBA::Object_var forward;
};

IFACESTUBS_EXPORT void addServerInterceptor(std::shared_ptr<ServerRequestInterceptor> interceptor);
IFACESTUBS_EXPORT void removeServerInterceptor(const std::shared_ptr<ServerRequestInterceptor>& interceptor);
IFACESTUBS_EXPORT void addClientInterceptor(std::shared_ptr<ClientRequestInterceptor> interceptor);
IFACESTUBS_EXPORT void removeClientInterceptor(const std::shared_ptr<ClientRequestInterceptor>& interceptor);

}  // namespace Interception
