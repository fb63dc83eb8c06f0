// Toolkit layer: the accepting side of associations, message reading and
// responses, and secure connections through the four secure-socket functions.
//
// One network listens on the configured port. Waiting for an association is
// serialised: DCMTK's acceptor (select, then accept on one listening socket)
// is not meant for several threads at once, so a second waiter queues for
// the rest of its own time limit.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcostrmf.h>
#include <dcmtk/dcmnet/dcmlayer.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/dul.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "dicomkit/Toolkit/Internals/ToolkitState.h"

namespace Toolkit {

struct Association {
  std::mutex mutex;  // one thread works on an association at a time
  T_ASC_Association* assoc = nullptr;
  int applicationId = 0;
  MC_Assoc_Info info{};
  // The last request read, which a response answers.
  T_ASC_PresentationContextID presentationId = 0;
  DIC_US messageId = 0;
  std::string sopClassUid;
  std::string sopInstanceUid;
  int command = 0;
  std::string serviceName;
};

namespace {

const OFCondition kHandshakeFailed = makeOFCondition(OFM_dcmnet, 0x1901, OF_error, "Secure handshake failed");

// The socket of a DCMTK connection (the accessor is protected).
struct SocketOf : DcmTransportConnection {
  static DcmNativeSocketType Get(DcmTransportConnection* connection) {
    return (connection->*(&SocketOf::getSocket))();
  }
};

// A connection whose bytes pass through the program's secure-socket functions.
class CallbackConnection : public DcmTransportConnection {
 public:
  CallbackConnection(DcmNativeSocketType socket, const SecureSocketFunctions& functions, void* applicationContext,
                     int timeoutSeconds)
      : DcmTransportConnection(socket), functions_(functions), context_(applicationContext),
        timeout_(timeoutSeconds) {}
  ~CallbackConnection() override { close(); }

  OFCondition serverSideHandshake() override { return Handshake(1); }
  OFCondition clientSideHandshake() override { return Handshake(0); }
  OFCondition renegotiate(const char*) override { return EC_Normal; }

  ssize_t read(void* buf, size_t nbyte) override {
    if (!session_) return -1;
    unsigned long done = 0;
    const SS_STATUS status =
        functions_.Read(session_, context_, static_cast<char*>(buf), nbyte, &done, timeout_);
    if (status != SS_NORMAL_COMPLETION) return done > 0 ? static_cast<ssize_t>(done) : -1;
    return static_cast<ssize_t>(done);
  }
  ssize_t write(void* buf, size_t nbyte) override {
    if (!session_) return -1;
    unsigned long done = 0;
    const SS_STATUS status =
        functions_.Write(session_, context_, static_cast<char*>(buf), nbyte, &done, timeout_);
    return status == SS_NORMAL_COMPLETION ? static_cast<ssize_t>(done) : -1;
  }
  void close() override {
    if (session_) functions_.SessionShutdown(session_, context_);
    session_ = nullptr;
    closeTransportConnection();
  }
  void closeTransportConnection() override {
    const DcmNativeSocketType socket = getSocket();
    if (socket != OFstatic_cast(DcmNativeSocketType, -1)) {
      ::shutdown(socket, SHUT_RDWR);
      ::close(socket);
    }
    setSocket(OFstatic_cast(DcmNativeSocketType, -1));
  }
  unsigned long getPeerCertificateLength() override { return 0; }
  unsigned long getPeerCertificate(void*, unsigned long) override { return 0; }
  OFBool networkDataAvailable(int timeout) override {
    if (session_ && functions_.Pending && functions_.Pending(session_) > 0) return OFTrue;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(getSocket(), &readable);
    struct timeval wait = {timeout, 0};
    return select(getSocket() + 1, &readable, nullptr, nullptr, timeout < 0 ? nullptr : &wait) > 0;
  }
  OFBool isTransparentConnection() override { return OFFalse; }
  OFString& dumpConnectionParameters(OFString& str) override { return str = "secure connection"; }

 private:
  OFCondition Handshake(int connectionType) {
    void* session = nullptr;
    if (functions_.SessionStart(static_cast<int>(getSocket()), connectionType, context_, &session) !=
            SS_NORMAL_COMPLETION ||
        !session)
      return kHandshakeFailed;
    session_ = session;
    return EC_Normal;
  }

  SecureSocketFunctions functions_;
  void* context_;
  int timeout_;
  void* session_ = nullptr;
};

// Plain connections as DCMTK makes them; secure ones through the functions
// set for the wait in progress.
class CallbackTransportLayer : public DcmTransportLayer {
 public:
  void Use(const SecureSocketFunctions* functions, void* context, int timeout) {
    functions_ = functions;
    context_ = context;
    timeout_ = timeout;
  }
  DcmTransportConnection* createConnection(DcmNativeSocketType socket, OFBool useSecureLayer) override {
    if (!useSecureLayer) return DcmTransportLayer::createConnection(socket, OFFalse);
    if (!functions_) return nullptr;
    return new CallbackConnection(socket, *functions_, context_, timeout_);
  }

 private:
  const SecureSocketFunctions* functions_ = nullptr;
  void* context_ = nullptr;
  int timeout_ = 30;
};

T_ASC_Network* g_network = nullptr;
CallbackTransportLayer* g_layer = nullptr;
std::mutex g_acceptLock;

// Takes the accept lock, polling, until the deadline; false when it passed.
bool LockAcceptUntil(std::chrono::steady_clock::time_point deadline) {
  while (!g_acceptLock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

MC_STATUS EnsureNetwork(State& state) {
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  if (g_network) return MC_NORMAL_COMPLETION;
  T_ASC_Network* network = nullptr;
  if (ASC_initializeNetwork(NET_ACCEPTORREQUESTOR, state.listenPort, state.replyTimeout, &network).bad())
    return MC_NETWORK_ERROR;
  g_layer = new CallbackTransportLayer;
  ASC_setTransportLayer(network, g_layer, OFFalse);
  g_network = network;
  return MC_NORMAL_COMPLETION;
}

void CopyField(char* out, size_t size, const char* text) {
  strncpy(out, text ? text : "", size - 1);
  out[size - 1] = '\0';
}

void DropAndDestroy(T_ASC_Association*& assoc) {
  if (!assoc) return;
  ASC_dropSCPAssociation(assoc);
  ASC_destroyAssociation(&assoc);
  assoc = nullptr;
}

// Accepts the proposed presentation contexts whose SOP class is in the
// service list, each with the first syntax of the service's syntax list
// that the peer proposed.
void NegotiateContexts(State& state, T_ASC_Association* assoc, const std::vector<std::string>& serviceNames) {
  T_ASC_Parameters* params = assoc->params;
  const int count = ASC_countPresentationContexts(params);
  for (int i = 0; i < count; ++i) {
    T_ASC_PresentationContext pc;
    ASC_getPresentationContext(params, i, &pc);
    const Service* service = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(state.mutex);
      for (const std::string& name : serviceNames) {
        auto it = state.services.find(name);
        if (it != state.services.end() && it->second.sopClassUid == pc.abstractSyntax) {
          service = &it->second;
          break;
        }
      }
    }
    if (!service) {
      ASC_refusePresentationContext(params, pc.presentationContextID, ASC_P_ABSTRACTSYNTAXNOTSUPPORTED);
      continue;
    }
    std::vector<TRANSFER_SYNTAX> syntaxes;
    {
      std::lock_guard<std::recursive_mutex> lock(state.mutex);
      auto list = state.syntaxLists.find(service->syntaxList);
      if (list != state.syntaxLists.end()) syntaxes = list->second;
    }
    const char* chosen = nullptr;
    for (TRANSFER_SYNTAX s : syntaxes) {
      const char* uid = UidOf(s);
      for (int t = 0; uid && !chosen && t < pc.transferSyntaxCount; ++t)
        if (strcmp(pc.proposedTransferSyntaxes[t], uid) == 0) chosen = uid;
      if (chosen) break;
    }
    if (chosen)
      ASC_acceptPresentationContext(params, pc.presentationContextID, chosen, ASC_SC_ROLE_DEFAULT);
    else
      ASC_refusePresentationContext(params, pc.presentationContextID, ASC_P_TRANSFERSYNTAXESNOTSUPPORTED);
  }
}

MC_STATUS WaitForAssociation(const char* serviceListName, int timeoutSeconds, int* applicationId,
                             int* associationId, const SecureSocketFunctions* functions, void* context) {
  if (!serviceListName || !applicationId || !associationId) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::vector<std::string> serviceNames;
  long maximumPdu;
  int replyTimeout;
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    if (!state.initialized) return MC_LIBRARY_NOT_INITIALIZED;
    auto list = state.serviceLists.find(serviceListName);
    if (list == state.serviceLists.end()) return MC_INVALID_SERVICE_LIST_NAME;
    serviceNames = list->second;
    maximumPdu = state.maximumPdu;
    replyTimeout = state.replyTimeout;
  }
  MC_STATUS status = EnsureNetwork(state);
  if (status != MC_NORMAL_COMPLETION) return status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  if (!LockAcceptUntil(deadline)) return MC_TIMEOUT;
  std::lock_guard<std::mutex> acceptLock(g_acceptLock, std::adopt_lock);
  g_layer->Use(functions, context, replyTimeout);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return MC_TIMEOUT;
    const int seconds = static_cast<int>((left.count() + 999) / 1000);
    T_ASC_Association* assoc = nullptr;
    OFCondition result = ASC_receiveAssociation(g_network, &assoc, maximumPdu, nullptr, nullptr,
                                                functions ? OFTrue : OFFalse, DUL_NOBLOCK, seconds);
    if (result == DUL_NOASSOCIATIONREQUEST) {
      if (assoc) ASC_destroyAssociation(&assoc);
      if (std::chrono::steady_clock::now() < deadline) continue;
      return MC_TIMEOUT;
    }
    if (result.bad()) {
      DropAndDestroy(assoc);
      return MC_NEGOTIATION_ABORTED;
    }
    // The called AE title must be one of ours.
    const char* called = assoc->params->DULparams.calledAPTitle;
    int application = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(state.mutex);
      for (const auto& entry : state.applications)
        if (entry.second.aeTitle == called) application = entry.first;
    }
    if (application == 0) {
      T_ASC_RejectParameters reject = {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER,
                                       ASC_REASON_SU_CALLEDAETITLENOTRECOGNIZED};
      ASC_rejectAssociation(assoc, &reject);
      DropAndDestroy(assoc);
      continue;
    }
    NegotiateContexts(state, assoc, serviceNames);
    auto association = std::make_shared<Association>();
    association->assoc = assoc;
    association->applicationId = application;
    MC_Assoc_Info& info = association->info;
    CopyField(info.RemoteApplicationTitle, sizeof info.RemoteApplicationTitle, assoc->params->DULparams.callingAPTitle);
    CopyField(info.LocalApplicationTitle, sizeof info.LocalApplicationTitle, called);
    CopyField(info.RemoteHostName, sizeof info.RemoteHostName,
              assoc->params->DULparams.callingPresentationAddress);
    info.Tcp_socket = -1;
    if (DcmTransportConnection* connection = DUL_getTransportConnection(assoc->DULassociation)) {
      info.Tcp_socket = static_cast<int>(SocketOf::Get(connection));
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      if (getpeername(info.Tcp_socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        char text[INET6_ADDRSTRLEN] = "";
        if (peer.ss_family == AF_INET)
          inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
        else if (peer.ss_family == AF_INET6)
          inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
        CopyField(info.RemoteIPAddress, sizeof info.RemoteIPAddress, text);
      }
    }
    info.LocalMaximumPDUSize = static_cast<unsigned long>(maximumPdu);
    info.RemoteMaximumPDUSize = static_cast<unsigned long>(assoc->params->theirMaxPDUReceiveSize);
    info.IsSecure = functions ? 1 : 0;
    {
      std::lock_guard<std::recursive_mutex> lock(state.mutex);
      *associationId = state.nextAssociationId++;
      state.associations[*associationId] = association;
    }
    *applicationId = application;
    return MC_NORMAL_COMPLETION;
  }
}

std::shared_ptr<Association> TakeAssociation(int id) {
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  auto it = state.associations.find(id);
  if (it == state.associations.end()) return nullptr;
  std::shared_ptr<Association> association = it->second;
  state.associations.erase(it);
  return association;
}

std::string TemporaryName(State& state) {
  std::string folder;
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    folder = state.tempDirectory;
  }
  if (folder.empty()) folder = "/tmp";
  static std::atomic<unsigned> counter{0};
  return folder + "/calpeno-received-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".dcm";
}

}  // namespace

std::shared_ptr<Association> State::FindAssociation(int id) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  auto it = associations.find(id);
  return it == associations.end() ? nullptr : it->second;
}

void ReleaseAssociation(Association& association) {
  if (association.assoc) {
    ASC_abortAssociation(association.assoc);
    DropAndDestroy(association.assoc);
  }
}

void ReleaseNetwork() {
  // Lock order: the accept lock, then the state lock (as a wait takes them).
  std::lock_guard<std::mutex> accept(g_acceptLock);
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  for (auto& entry : state.associations) {
    std::lock_guard<std::mutex> guard(entry.second->mutex);
    ReleaseAssociation(*entry.second);
  }
  state.associations.clear();
  if (g_network) ASC_dropNetwork(&g_network);
  g_network = nullptr;
  delete g_layer;
  g_layer = nullptr;
}

}  // namespace Toolkit

using Toolkit::Association;
using Toolkit::Object;
using Toolkit::State;

MC_STATUS MC_Wait_For_Association(const char* serviceListName, int timeoutSeconds, int* applicationId,
                                  int* associationId) {
  return Toolkit::WaitForAssociation(serviceListName, timeoutSeconds, applicationId, associationId, nullptr, nullptr);
}

MC_STATUS MC_Wait_For_Secure_Association(const char* serviceListName, int timeoutSeconds, int* applicationId,
                                         int* associationId, const SecureSocketFunctions* functions,
                                         void* applicationContext) {
  if (!functions || !functions->SessionStart || !functions->Read || !functions->Write || !functions->SessionShutdown)
    return MC_NULL_POINTER_PARM;
  return Toolkit::WaitForAssociation(serviceListName, timeoutSeconds, applicationId, associationId, functions,
                                     applicationContext);
}

MC_STATUS MC_Get_Association_Info(int associationId, MC_Assoc_Info* info) {
  if (!info) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Association> association = State::Get().FindAssociation(associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  *info = association->info;
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Accept_Association(int associationId) {
  std::shared_ptr<Association> association = State::Get().FindAssociation(associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  std::lock_guard<std::mutex> lock(association->mutex);
  if (ASC_acknowledgeAssociation(association->assoc).bad()) {
    Toolkit::TakeAssociation(associationId);
    Toolkit::ReleaseAssociation(*association);
    return MC_NETWORK_ERROR;
  }
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Reject_Association(int associationId, int reason) {
  std::shared_ptr<Association> association = Toolkit::TakeAssociation(associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  std::lock_guard<std::mutex> lock(association->mutex);
  T_ASC_RejectParameters reject = {ASC_RESULT_REJECTEDPERMANENT, ASC_SOURCE_SERVICEUSER, ASC_REASON_SU_NOREASON};
  if (reason == PERMANENT_CALLING_AE_TITLE_NOT_RECOGNIZED) reject.reason = ASC_REASON_SU_CALLINGAETITLENOTRECOGNIZED;
  if (reason == TRANSIENT_NO_REASON_GIVEN) reject.result = ASC_RESULT_REJECTEDTRANSIENT;
  const OFCondition result = ASC_rejectAssociation(association->assoc, &reject);
  Toolkit::DropAndDestroy(association->assoc);
  return result.good() ? MC_NORMAL_COMPLETION : MC_NETWORK_ERROR;
}

MC_STATUS MC_Abort_Association(int* associationId) {
  if (!associationId) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Association> association = Toolkit::TakeAssociation(*associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  std::lock_guard<std::mutex> lock(association->mutex);
  Toolkit::ReleaseAssociation(*association);
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Read_Message(int associationId, int timeoutSeconds, int* messageId, const char** serviceName,
                          int* command) {
  if (!messageId || !serviceName || !command) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::shared_ptr<Association> association = state.FindAssociation(associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  std::unique_lock<std::mutex> lock(association->mutex);
  T_ASC_Association* assoc = association->assoc;
  T_DIMSE_Message request;
  memset(&request, 0, sizeof request);
  T_ASC_PresentationContextID presentationId = 0;
  DcmDataset* statusDetail = nullptr;
  OFCondition result = DIMSE_receiveCommand(assoc, DIMSE_NONBLOCKING, timeoutSeconds, &presentationId, &request,
                                            &statusDetail);
  delete statusDetail;
  auto closeWith = [&](MC_STATUS status) {
    lock.unlock();
    Toolkit::TakeAssociation(associationId);
    std::lock_guard<std::mutex> again(association->mutex);
    Toolkit::DropAndDestroy(association->assoc);
    return status;
  };
  if (result == DIMSE_NODATAAVAILABLE) return MC_TIMEOUT;
  if (result == DUL_PEERREQUESTEDRELEASE) {
    ASC_acknowledgeRelease(assoc);
    return closeWith(MC_ASSOCIATION_CLOSED);
  }
  if (result == DUL_PEERABORTEDASSOCIATION) return closeWith(MC_ASSOCIATION_ABORTED);
  if (result.bad()) return MC_NETWORK_ERROR;

  std::string sopClass, sopInstance;
  bool hasDataSet = false;
  switch (request.CommandField) {
    case DIMSE_C_ECHO_RQ:
      *command = C_ECHO_RQ;
      association->messageId = request.msg.CEchoRQ.MessageID;
      sopClass = request.msg.CEchoRQ.AffectedSOPClassUID;
      break;
    case DIMSE_C_STORE_RQ:
      *command = C_STORE_RQ;
      association->messageId = request.msg.CStoreRQ.MessageID;
      sopClass = request.msg.CStoreRQ.AffectedSOPClassUID;
      sopInstance = request.msg.CStoreRQ.AffectedSOPInstanceUID;
      hasDataSet = request.msg.CStoreRQ.DataSetType != DIMSE_DATASET_NULL;
      break;
    case DIMSE_C_FIND_RQ:
      *command = C_FIND_RQ;
      association->messageId = request.msg.CFindRQ.MessageID;
      sopClass = request.msg.CFindRQ.AffectedSOPClassUID;
      hasDataSet = request.msg.CFindRQ.DataSetType != DIMSE_DATASET_NULL;
      break;
    case DIMSE_C_MOVE_RQ:
      *command = C_MOVE_RQ;
      association->messageId = request.msg.CMoveRQ.MessageID;
      sopClass = request.msg.CMoveRQ.AffectedSOPClassUID;
      hasDataSet = request.msg.CMoveRQ.DataSetType != DIMSE_DATASET_NULL;
      break;
    case DIMSE_C_CANCEL_RQ:
      *command = C_CANCEL_RQ;
      sopClass = association->sopClassUid;
      break;
    default:
      return MC_INVALID_COMMAND;
  }

  auto object = std::make_shared<Object>();
  object->kind = Object::MESSAGE;
  object->format.reset(new DcmFileFormat);
  object->command = *command;
  T_ASC_PresentationContext pc;
  if (ASC_findAcceptedPresentationContext(assoc->params, presentationId, &pc).good())
    object->syntax = Toolkit::FromUid(pc.acceptedTransferSyntax);
  const Toolkit::Service* service = state.ServiceOfUid(sopClass);
  object->serviceName = service ? service->name : sopClass;

  if (hasDataSet && *command == C_STORE_RQ) {
    // Straight from the network into a file of its own; large values stay there.
    const std::string temporary = Toolkit::TemporaryName(state);
    OFCondition received;
    {
      DcmOutputFileStream out(temporary.c_str());
      if (!out.good()) return MC_SYSTEM_ERROR;
      received = DIMSE_receiveDataSetInFile(assoc, DIMSE_NONBLOCKING, state.replyTimeout, &presentationId, &out,
                                            nullptr, nullptr);
    }
    if (received.bad()) {
      unlink(temporary.c_str());
      if (received == DUL_PEERABORTEDASSOCIATION) return closeWith(MC_ASSOCIATION_ABORTED);
      return MC_NETWORK_ERROR;
    }
    object->receivedFile = temporary;
    const E_TransferSyntax xfer = Toolkit::ToDcmtk(object->syntax);
    if (object->format->getDataset()->loadFile(temporary.c_str(), xfer, EGL_noChange, 4096).bad()) {
      unlink(temporary.c_str());
      return MC_INVALID_MESSAGE_RECEIVED;
    }
  } else if (hasDataSet) {
    DcmDataset* dataset = nullptr;
    OFCondition received = DIMSE_receiveDataSetInMemory(assoc, DIMSE_NONBLOCKING, state.replyTimeout,
                                                        &presentationId, &dataset, nullptr, nullptr);
    if (received.bad()) {
      delete dataset;
      if (received == DUL_PEERABORTEDASSOCIATION) return closeWith(MC_ASSOCIATION_ABORTED);
      return MC_NETWORK_ERROR;
    }
    object->format->getDataset()->copyFrom(*dataset);
    delete dataset;
  }
  if (*command != C_CANCEL_RQ) {
    association->presentationId = presentationId;
    association->sopClassUid = sopClass;
    association->sopInstanceUid = sopInstance;
    association->command = *command;
    association->serviceName = object->serviceName;
  }
  *messageId = state.Add(object);
  *serviceName = state.Find(*messageId)->serviceName.c_str();
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Send_Response_Message(int associationId, unsigned responseStatus, int messageId) {
  State& state = State::Get();
  std::shared_ptr<Association> association = state.FindAssociation(associationId);
  if (!association) return MC_INVALID_ASSOC_ID;
  std::shared_ptr<Object> message = state.Find(messageId, Object::MESSAGE);
  if (!message) return MC_INVALID_MESSAGE_ID;
  std::lock_guard<std::mutex> lock(association->mutex);
  T_DIMSE_Message response;
  memset(&response, 0, sizeof response);
  DcmDataset* dataset = nullptr;
  switch (message->command) {
    case C_STORE_RSP: {
      T_DIMSE_C_StoreRSP& r = response.msg.CStoreRSP;
      response.CommandField = DIMSE_C_STORE_RSP;
      r.MessageIDBeingRespondedTo = association->messageId;
      OFStandard::strlcpy(r.AffectedSOPClassUID, association->sopClassUid.c_str(), sizeof r.AffectedSOPClassUID);
      OFStandard::strlcpy(r.AffectedSOPInstanceUID, association->sopInstanceUid.c_str(),
                          sizeof r.AffectedSOPInstanceUID);
      r.opts = O_STORE_AFFECTEDSOPCLASSUID | O_STORE_AFFECTEDSOPINSTANCEUID;
      r.DimseStatus = static_cast<DIC_US>(responseStatus);
      r.DataSetType = DIMSE_DATASET_NULL;
      break;
    }
    case C_ECHO_RSP: {
      T_DIMSE_C_EchoRSP& r = response.msg.CEchoRSP;
      response.CommandField = DIMSE_C_ECHO_RSP;
      r.MessageIDBeingRespondedTo = association->messageId;
      OFStandard::strlcpy(r.AffectedSOPClassUID, association->sopClassUid.c_str(), sizeof r.AffectedSOPClassUID);
      r.opts = O_ECHO_AFFECTEDSOPCLASSUID;
      r.DimseStatus = static_cast<DIC_US>(responseStatus);
      r.DataSetType = DIMSE_DATASET_NULL;
      break;
    }
    case C_FIND_RSP: {
      T_DIMSE_C_FindRSP& r = response.msg.CFindRSP;
      response.CommandField = DIMSE_C_FIND_RSP;
      r.MessageIDBeingRespondedTo = association->messageId;
      OFStandard::strlcpy(r.AffectedSOPClassUID, association->sopClassUid.c_str(), sizeof r.AffectedSOPClassUID);
      r.opts = O_FIND_AFFECTEDSOPCLASSUID;
      r.DimseStatus = static_cast<DIC_US>(responseStatus);
      dataset = message->format->getDataset()->isEmpty() ? nullptr : message->format->getDataset();
      r.DataSetType = dataset ? DIMSE_DATASET_PRESENT : DIMSE_DATASET_NULL;
      break;
    }
    default:
      return MC_INVALID_COMMAND;
  }
  // Responses without a data set carry no attributes of the message (its
  // private elements included): the command set holds only DIMSE fields.
  const OFCondition result =
      DIMSE_sendMessageUsingMemoryData(association->assoc, association->presentationId, &response, nullptr, dataset,
                                       nullptr, nullptr);
  return result.good() ? MC_NORMAL_COMPLETION : MC_NETWORK_ERROR;
}
