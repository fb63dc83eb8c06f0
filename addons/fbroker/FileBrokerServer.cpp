#include "addons/fbroker/FileBrokerServer.h"

#include <unistd.h>

#include <ace/Log_Priority.h>

#include "addons/fbroker/Internals/BrokerDisc.h"
#include "addons/fbroker/Internals/BrokerFileOperations.h"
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
  ACE_InputCDR in(payload.data(), payload.size());
  ACE_OutputCDR out;
  switch (method) {
    case kHello: {
      std::string tag;
      ACE_CDR::ULong language = 0;
      if (!ReadString(in, tag) || !in.read_ulong(language)) break;
      CALPENO_LOG(LM_DEBUG, "File broker: caller %s, language %u\n", tag.c_str(), static_cast<unsigned>(language));
      out.write_long(Platform::S_OK);
      return BytesOf(out);
    }
    case kFileDlg: {
      ACE_CDR::Long p1 = 0;
      std::string p2, p3, p5;
      ACE_CDR::ULong p4 = 0;
      ACE_CDR::ULongLong owner = 0;
      if (!in.read_long(p1) || !ReadString(in, p2) || !ReadString(in, p3) || !ReadString(in, p5) ||
          !in.read_ulong(p4) || !in.read_ulonglong(owner))
        break;
      if (!dialogs_) break;
      std::string result;
      const int32_t answer = dialogs_->DoModalCalpenoFileDlg(p1, p2, p3, p4, p5, owner, result);
      out.write_long(Platform::S_OK);
      out.write_boolean(true);
      WriteString(out, result);
      out.write_long(answer);
      return BytesOf(out);
    }
    case kSaveImgDlg: {
      std::string p1, p2, p4, p5;
      ACE_CDR::Long p3 = 0, p8 = 0;
      ACE_CDR::ULongLong owner = 0, module = 0;
      ACE_CDR::ULong p10 = 0, p11 = 0;
      if (!ReadString(in, p1) || !ReadString(in, p2) || !ReadString(in, p4) || !ReadString(in, p5) ||
          !in.read_long(p3) || !in.read_ulonglong(owner) || !in.read_ulonglong(module) || !in.read_long(p8) ||
          !in.read_ulong(p10) || !in.read_ulong(p11))
        break;
      if (!dialogs_) break;
      std::string result;
      uint32_t out10 = p10, out11 = p11;
      const int32_t answer = dialogs_->DoModalSaveImgDlg(p1, p2, p3, p4, p5, owner, module, p8, result, &out10, &out11);
      out.write_long(Platform::S_OK);
      out.write_boolean(true);
      WriteString(out, result);
      out.write_ulong(out10);
      out.write_ulong(out11);
      out.write_long(answer);
      return BytesOf(out);
    }
    case kPrintSel: {
      ACE_CDR::ULongLong owner = 0;
      ACE_CDR::Long p2 = 0;
      std::string p3;
      ACE_CDR::ULong p5 = 0;
      if (!in.read_ulonglong(owner) || !in.read_long(p2) || !ReadString(in, p3) || !in.read_ulong(p5)) break;
      if (!dialogs_) break;
      std::string result;
      const uint32_t answer = dialogs_->DoModalPrintSelDialog(owner, p2, p3, result);
      out.write_long(Platform::S_OK);
      out.write_boolean(true);
      WriteString(out, result);
      out.write_ulong(answer);
      return BytesOf(out);
    }
    default: {
      ACE_OutputCDR answer;
      if (method >= kCDRegister) {
        if (!ServeDiscRequest(disc_, method, in, answer, caller)) break;
        return BytesOf(answer);
      }
      FileRequest request;
      if (!DecodeFileRequest(method, in, request)) break;
      PerformFileRequest(request, answer);
      return BytesOf(answer);
    }
  }
  // A request this broker cannot serve (unknown, malformed, or a dialog
  // without a dialog host).
  ACE_OutputCDR failed;
  failed.write_long(Platform::E_FAIL);
  return BytesOf(failed);
}

}  // namespace FileBroker
