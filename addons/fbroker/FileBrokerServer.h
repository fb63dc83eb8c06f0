// The file broker: the program outside a viewer's sandbox that does for the
// sandboxed viewer what the sandbox forbids. It listens on the socket
// "fbroker" in the user's runtime folder and serves callers of its own user
// only, told by the socket's peer credentials; the caller tag a client sends
// is only written to the log. Dialogs end in the dialog host handed in
// (DialogHost.h), the disc export in the disc host (DiscHost.h); without
// one they fail.
#pragma once

#include <memory>

#include "addons/fbroker/DialogHost.h"
#include "addons/fbroker/DiscHost.h"
#include "addons/fbroker/FBrokerExport.h"
#include "platform/LocalCall.h"

namespace FileBroker {

class FBROKER_EXPORT FileBrokerServer {
 public:
  // Throws std::runtime_error when the socket cannot be set up.
  explicit FileBrokerServer(IDialogHost* dialogs, IDiscHost* disc = nullptr);
  ~FileBrokerServer();
  FileBrokerServer(const FileBrokerServer&) = delete;
  FileBrokerServer& operator=(const FileBrokerServer&) = delete;

  const std::string& Path() const;

  // Whether a caller with these credentials is served by a broker running
  // as ownUid: only the same user.
  static bool AcceptsCaller(const Platform::PeerCredentials& peer, uid_t ownUid);

 private:
  Platform::LocalCallConnection::Bytes Serve(const std::weak_ptr<Platform::LocalCallConnection>& caller,
                                             uint16_t method, const Platform::LocalCallConnection::Bytes& payload);

  IDialogHost* dialogs_;
  IDiscHost* disc_;
  std::unique_ptr<Platform::LocalCallServer> server_;
};

}  // namespace FileBroker
