/*
 * Ties REST accessors to one session: the base class keeps the URI, and the hook below makes each
 * accessor's authentication provider from the session pointer.
 */
#include "soloframe/Transport/StudyAuthority/Internals/SADevivOroradezuRestAccessorWrapper.h"

#include "soloframe/Transport/StudyAuthority/SARestAuthenticationProvider.h"

SADevivOroradezuRestAccessorWrapper::SADevivOroradezuRestAccessorWrapper(SADevivOroradezuTransport* session,
                                                                         const UriParser& uri)
    : DevivOroradezuRestAccessorWrapper(uri), session_(session) {}

SADevivOroradezuRestAccessorWrapper::~SADevivOroradezuRestAccessorWrapper() = default;

SADevivOroradezuRestAccessorWrapper::ProviderPtr SADevivOroradezuRestAccessorWrapper::CreateAuthenticationProvider(
    unsigned accessorNumber) {
  // A new provider for each call, so accessors with different numbers share the session but not
  // the provider object.
  return ProviderPtr(new SARestAuthenticationProvider(accessorNumber, session_));
}
