/*
 * Keeps the process-wide lists of server and client interceptors and runs them around one call. A
 * call first tests the presence flag, then takes a snapshot of the list and uses that same
 * snapshot at each of its interception points. The outcome is recorded in the request information
 * before the interceptors that report it run, so they can read status, result or exception from
 * it.
 */
#include "ifacestubs/Interception/GeneratedCalls.h"


#include <algorithm>
#include <atomic>
#include <mutex>

namespace Interception {

namespace {

// The mutex guards the list, while the atomic flag lets a call skip both lock and copy when
// nothing is registered. A snapshot shares ownership, so an interceptor removed during a call
// stays alive and is still called until that call ends.
template <class Interceptor>
class Registry {
 public:
  void add(std::shared_ptr<Interceptor> interceptor) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(std::move(interceptor));
    present_ = true;
  }
  void remove(const std::shared_ptr<Interceptor>& interceptor) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops every equal entry: an interceptor added twice runs twice per point, yet one removal
    // ends both.
    list_.erase(std::remove(list_.begin(), list_.end(), interceptor), list_.end());
    present_ = !list_.empty();
  }
  bool present() const { return present_.load(std::memory_order_acquire); }
  std::vector<std::shared_ptr<Interceptor>> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Interceptor>> list_;
  std::atomic<bool> present_{false};
};

Registry<ServerRequestInterceptor>& serverRegistry() {
  // Built on first use, so registering from another file's static initialiser works.
  static Registry<ServerRequestInterceptor> registry;
  return registry;
}

Registry<ClientRequestInterceptor>& clientRegistry() {
  static Registry<ClientRequestInterceptor> registry;
  return registry;
}

}  // namespace

RequestInfo::~RequestInfo() = default;

CORBA::Any RequestInfo::result() const {
  if (!resultRecorded_) return CORBA::Any();
  return data_.result();
}

void RequestInfo::recordException(const CORBA::Exception& raised, ReplyStatus status) {
  // Copies the exception, because the information outlives the handler's reference to it.
  exception_.reset(CORBA::Exception::_duplicate(&raised));
  status_ = status;
}

void RequestInfo::recordForward(CORBA::Object_ptr target) {
  forward_ = CORBA::Object::_duplicate(target);
  status_ = LOCATION_FORWARD;
}

char* ServerRequestInfo::target_most_derived_interface() const {
  return CORBA::string_dup(target_->_mostDerivedRepoId());
}

CORBA::Boolean ServerRequestInfo::target_is_a(const char* repositoryId) const {
  if (auto* servant = dynamic_cast<PortableServer::ServantBase*>(target_)) return servant->_is_a(repositoryId);
  return target_->_ptrToInterface(repositoryId) != nullptr;
}

void addServerInterceptor(std::shared_ptr<ServerRequestInterceptor> interceptor) {
  serverRegistry().add(std::move(interceptor));
}
void removeServerInterceptor(const std::shared_ptr<ServerRequestInterceptor>& interceptor) {
  serverRegistry().remove(interceptor);
}
void addClientInterceptor(std::shared_ptr<ClientRequestInterceptor> interceptor) {
  clientRegistry().add(std::move(interceptor));
}
void removeClientInterceptor(const std::shared_ptr<ClientRequestInterceptor>& interceptor) {
  clientRegistry().remove(interceptor);
}

bool serverInterceptorsPresent() { return serverRegistry().present(); }
bool clientInterceptorsPresent() { return clientRegistry().present(); }
std::vector<std::shared_ptr<ServerRequestInterceptor>> serverInterceptors() { return serverRegistry().snapshot(); }
std::vector<std::shared_ptr<ClientRequestInterceptor>> clientInterceptors() { return clientRegistry().snapshot(); }

void clientSendRequest(ClientRequestInfo& info) {
  // Set before the loop, so that an exception thrown by send_request still reaches
  // receive_exception.
  info.sent = true;
  for (const auto& interceptor : info.interceptors) interceptor->send_request(info);
}

void clientException(ClientRequestInfo& info, const CORBA::Exception& raised, ReplyStatus status) {
  if (!info.sent) return;
  info.recordException(raised, status);
  for (const auto& interceptor : info.interceptors) interceptor->receive_exception(info);
}

void clientReply(ClientRequestInfo& info) {
  // Runs outside the try block of runClientCall: what receive_reply throws goes straight to the
  // caller, without receive_exception.
  if (!info.sent) return;
  info.recordResult();
  info.recordStatus(SUCCESSFUL);
  for (const auto& interceptor : info.interceptors) interceptor->receive_reply(info);
}

CORBA::Any voidAny() {
  CORBA::Any any;
  any.replace(CORBA::_tc_void, nullptr);
  return any;
}

void serverForward(ServerRequestInfo& info, const ForwardRequest& forward) {
  info.recordForward(forward.forward.in());
  // The thrown object takes over a reference, hence the duplicate; the one in forward is released
  // with it.
  throw omniORB::LOCATION_FORWARD(CORBA::Object::_duplicate(forward.forward.in()), 0);
}

void serverException(ServerRequestInfo& info, const std::vector<std::shared_ptr<ServerRequestInterceptor>>& list,
                     const CORBA::Exception& raised, ReplyStatus status) {
  info.recordException(raised, status);
  try {
    // The first interceptor that throws ends the loop, so later ones do not see this exception.
    for (const auto& interceptor : list) interceptor->send_exception(info);
  } catch (const ForwardRequest& forward) {
    serverForward(info, forward);
  }
}

}  // namespace Interception
