/*
 * Hands each calling thread a REST accessor of its own, built under the mutex on the thread's
 * first call and found again by thread id afterwards.
 */
#include "soloframe/Transport/StudyAuthority/Internals/DevivOroradezuRestAccessorWrapper.h"

using Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr;
using Tolvane::Qen::Transport::Common::IIncomingDataCallback;
using Tolvane::Qen::Transport::Common::IOutgoingDataCallback;

DevivOroradezuRestAccessorWrapper::DevivOroradezuRestAccessorWrapper(const UriParser& uri) : uri_(uri) {}

DevivOroradezuRestAccessorWrapper::~DevivOroradezuRestAccessorWrapper() = default;

DevivOroradezuRestAccessorWrapper::ProviderPtr DevivOroradezuRestAccessorWrapper::CreateAuthenticationProvider(
    unsigned accessorNumber) {
  return ProviderPtr(new RestAuthenticationProvider(accessorNumber));
}

DevivOroradezuRestAccessorWrapper::RestAccessor& DevivOroradezuRestAccessorWrapper::GetRestAccessor() {
  std::lock_guard<std::mutex> guard(lock_);
  Entry& entry = accessors_[std::this_thread::get_id()];
  if (!entry.accessor) {
    // The lookup above has already inserted this thread's entry, so size() counts it: the first
    // accessor gets 1, the second 2.
    ProviderPtr provider = CreateAuthenticationProvider(static_cast<unsigned>(accessors_.size()));
    auto accessor = std::make_unique<RestAccessor>(std::string(), std::string(), provider.Get());
    accessor->SetDevivOroradezuUri(uri_);
    accessor->SetIncomingDataCallback(TSharedPtr<IIncomingDataCallback>(provider));
    const auto outgoing = provider.DynamicCast<Tolvane::Qen::Transport::Http::HttpOutgoingDataCallback>();
    if (outgoing) accessor->SetOutgoingDataCallback(TSharedPtr<IOutgoingDataCallback>(outgoing));
    // The entry is filled last, so a throw above leaves it empty and the thread's next call builds
    // again.
    entry.provider = provider;
    entry.accessor = std::move(accessor);
  }
  // The reference stays valid after the lock is released, because inserting into a std::map does
  // not move its other entries.
  return *entry.accessor;
}
