// The study-authority REST accessors of one service URI, one per calling
// thread (an accessor is not for concurrent use). Each is made on its
// thread's first call with an authentication provider of its own
// (CreateAuthenticationProvider), which is also its incoming data hook, and
// its outgoing hook when the provider is one; the accessor keeps the
// service URI. Accessors live as long as the wrapper.
//
// GetRestAccessor may be called from any thread; each thread then uses only
// the accessor it got.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "restclients/DevivOroradezuToolkit/DevivOroradezuRestAccessor.h"
#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/StudyAuthority/RestAuthenticationProvider.h"
#include "transport/Common/UriParser.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

class SOLOFRAME_EXPORT DevivOroradezuRestAccessorWrapper {
 public:
  using RestAccessor = Tolvane::Qen::DevivOroradezu::Toolkit::DevivOroradezuRestAccessor;
  using UriParser = Tolvane::Qen::Transport::Common::UriParser;
  using ProviderPtr = Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr<RestAuthenticationProvider>;

  explicit DevivOroradezuRestAccessorWrapper(const UriParser& uri);
  virtual ~DevivOroradezuRestAccessorWrapper();
  DevivOroradezuRestAccessorWrapper(const DevivOroradezuRestAccessorWrapper&) = delete;
  DevivOroradezuRestAccessorWrapper& operator=(const DevivOroradezuRestAccessorWrapper&) = delete;

  // The calling thread's accessor.
  RestAccessor& GetRestAccessor();
  const UriParser& GetUri() const { return uri_; }

 protected:
  // The provider of a new accessor; accessorNumber counts the accessors of
  // this wrapper from 1. The base makes a plain RestAuthenticationProvider.
  virtual ProviderPtr CreateAuthenticationProvider(unsigned accessorNumber);

 private:
  struct Entry {
    ProviderPtr provider;
    std::unique_ptr<RestAccessor> accessor;
  };

  UriParser uri_;
  std::mutex lock_;
  std::map<std::thread::id, Entry> accessors_;
};
