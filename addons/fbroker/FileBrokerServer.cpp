/*
 * Runs the broker's end of the local connection: it admits callers of its own user, decodes each
 * request by its method number, has it carried out and encodes the answer. The constructor's
 * callback decides on each caller and gives an accepted one a handler that leads to Serve. Serve
 * answers the greeting and the three dialogs itself and passes disc and file requests on. The
 * dialog and disc hosts are borrowed pointers and must outlive the server.
 */
#include "addons/fbroker/FileBrokerServer.h"

#include <unistd.h>

#include <ace/Log_Priority.h>

#include "addons/fbroker/Internals/BrokerDisc.h"
#include "addons/fbroker/Internals/BrokerFileOperations.h"
#include "addons/fbroker/Internals/BrokerFileRequest.h"
#include "addons/fbroker/Internals/BrokerProtocol.h"
#include "platform/Com.h"
#include "platform/Log.h"

namespace FileBroker {

using Bytes = Platform::LocalCallConnection::Bytes;
using namespace Protocol;

bool FileBrokerServer::AcceptsCaller(const Platform::PeerCredentials& peer, uid_t ownUid) {
  return peer.uid == ownUid;
}

FileBrokerServer::FileBrokerServer(IDialogHost* dialogs, IDiscHost* disc) : dialogs_(dialogs), disc_(disc) {
  // The effective user is read once and captured by value, so later callers are compared with the
  // user the server was built under.
  const uid_t own = ::geteuid();
  server_ = std::make_unique<Platform::LocalCallServer>(
      Platform::RuntimeScope::User, kSocketName,
      [this, own](const Platform::PeerCredentials& peer, Platform::LocalCallServer::Handlers& handlers) {
        if (!AcceptsCaller(peer, own)) {
          CALPENO_LOG(LM_WARNING, "File broker: caller %d of user %u refused\n", static_cast<int>(peer.pid),
                      static_cast<unsigned>(peer.uid));
          return false;
        }
        handlers.onRequestOn = [this](const std::weak_ptr<Platform::LocalCallConnection>& on, uint16_t method,
                                      const Bytes& payload) { return Serve(on, method, payload); };
        return true;
      });
}

FileBrokerServer::~FileBrokerServer() = default;

const std::string& FileBrokerServer::Path() const { return server_->Path(); }

Bytes FileBrokerServer::Serve(const std::weak_ptr<Platform::LocalCallConnection>& caller, uint16_t method,
                              const Bytes& payload) {
  using Calpeno::Payload::EncodePayload;
  Calpeno::Payload::PayloadReader in(payload, Limits());
  // A request is used only when all its values could be read and Whole agrees; otherwise the case
  // breaks to the E_FAIL answer at the end.
  const auto whole = [&in](auto&... values) { return in.Get(values...) && in.Whole(); };
  switch (method) {
    case kHello: {
      std::string tag;
      uint32_t language = 0;
      if (!whole(tag, language)) break;
      CALPENO_LOG(LM_DEBUG, "File broker: caller %s, language %u\n", tag.c_str(), static_cast<unsigned>(language));
      return EncodePayload(Platform::S_OK);
    }
    case kFileDlg: {
      int32_t p1 = 0;
      std::string p2, p3, p5;
      uint32_t p4 = 0;
      uint64_t owner = 0;
      // The payload's order is not the dialog's: p5 comes before p4 here, and the sending side
      // must write it so.
      if (!whole(p1, p2, p3, p5, p4, owner) || !dialogs_) break;
      std::string result;
      const int32_t answer = dialogs_->DoModalCalpenoFileDlg(p1, p2, p3, p4, p5, owner, result);
      // S_OK says only that the dialog ran. A user's Cancel is also S_OK, with kDialogCancelled,
      // 2, as the answer.
      return EncodePayload(Platform::S_OK, true, result, answer);
    }
    case kSaveImgDlg: {
      std::string p1, p2, p4, p5;
      int32_t p3 = 0, p8 = 0;
      uint64_t owner = 0, module = 0;
      uint32_t p10 = 0, p11 = 0;
      if (!whole(p1, p2, p4, p5, p3, owner, module, p8, p10, p11) || !dialogs_) break;
      std::string result;
      // p10 and p11 go both ways: the dialog gets the caller's values by pointer, and what it
      // leaves there is sent back.
      const int32_t answer = dialogs_->DoModalSaveImgDlg(p1, p2, p3, p4, p5, owner, module, p8, result, &p10, &p11);
      return EncodePayload(Platform::S_OK, true, result, p10, p11, answer);
    }
    case kPrintSel: {
      uint64_t owner = 0;
      int32_t p2 = 0;
      std::string p3;
      uint32_t p5 = 0;
      if (!whole(owner, p2, p3, p5) || !dialogs_) break;
      std::string result;
      const uint32_t answer = dialogs_->DoModalPrintSelDialog(owner, p2, p3, result);
      return EncodePayload(Platform::S_OK, true, result, answer);
    }
    default: {
      // Numbers from kCDRegister up belong to the disc writer, so this test must come before the
      // file requests. The caller's connection goes along weakly, which does not keep it open.
      if (method >= kCDRegister) {
        Bytes answer;
        if (!ServeDiscRequest(disc_, method, payload, answer, caller)) break;
        return answer;
      }
      FileRequest request;
      if (!ReadFileRequest(method, payload, request)) break;
      return PerformFileRequest(request);
    }
  }
  // A request this broker cannot serve (unknown, malformed, or a dialog
  // without a dialog host).
  return EncodePayload(Platform::E_FAIL);
}

}  // namespace FileBroker
