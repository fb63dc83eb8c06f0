/*
 * Serves one DICOM association as a job that scheduler workers run in steps: it waits for and
 * accepts a peer, then reads messages and passes each to the handler created for its service. When
 * no message comes in time, the job leaves its worker and parks on the reactor with the
 * association's socket and an idle timer. Input or the timer's expiry queues it again, and after
 * an expiry the next step aborts the association. The current handler and message id stay in
 * members between steps, so a handler can ask to be called again later. m_parkLock guards the
 * parking state shared by worker and reactor threads.
 */
#include "dicomkit/Server/DicomAssociationHandler.h"

#include <ace/Reactor.h>

#include <chrono>
#include <mutex>
#include <string>

#include "dicomkit/Server/DicomScheduler.h"
#include "dicomkit/Toolkit/Internals/DataSetReception.h"
#include "dicomkit/Toolkit/ReceiveLimits.h"
#include "platform/Log.h"

namespace DICOM {

namespace {
const ACE_Log_Priority LM_DICOM_TRAFFIC = static_cast<ACE_Log_Priority>(8192);
const char* const kPrefix = "DicomAssociationHandler:";
const char* const kFile = "DicomAssociationHandler.cpp";
// A response's command is its request's with this bit set.
const int kResponseBit = 0x8000;
// "Refused: SOP class not supported", for requests no handler serves.
const unsigned kSopClassNotSupported = 0x0122;

// Seconds an accepted association may stay silent before its next request
// (its first included): the toolkit's inactivity time-out. A peer reads the
// object it sends before it sends it, which takes long for a large one.
int IdleSeconds() {
  // A missing, zero or negative setting falls back to the default, since a zero delay would let
  // the idle timer end an association as soon as it parked.
  int seconds = 0;
  if (MC_Get_Int_Config_Value(INACTIVITY_TIMEOUT, &seconds) != MC_NORMAL_COMPLETION || seconds <= 0)
    seconds = Toolkit::kDefaultInactivitySeconds;
  return seconds;
}

// Guards both sets below, which every association in the process shares.
std::mutex g_allowLock;
std::set<std::string> g_allowedTitles;
std::set<std::string> g_allowedAddresses;
}  // namespace

DicomAssociationHandler::DicomAssociationHandler() : ACE_Event_Handler(nullptr, 0) {}

DicomAssociationHandler::~DicomAssociationHandler() = default;

ActiveObj* DicomAssociationHandler::GetpActiveObject() { return DicomScheduler::instance(); }

// Takes effect at the next WaitOnce, so call it before the job first runs. An empty private key
// file is passed to the toolkit as null.
void DicomAssociationHandler::useSSL(bool useTLS, const ACE_CString& certificateFile,
                                     const ACE_CString& privateKeyFile) {
  m_useTLS = useTLS;
  m_certificateFile = certificateFile;
  m_privateKeyFile = privateKeyFile;
}

// Replaces the whole set; an empty one lifts the restriction. Associations already accepted are
// not checked again.
void DicomAssociationHandler::SetAllowedCallingAETitles(const std::set<std::string>& titles) {
  std::lock_guard<std::mutex> lock(g_allowLock);
  g_allowedTitles = titles;
}

void DicomAssociationHandler::SetAllowedAddresses(const std::set<std::string>& addresses) {
  std::lock_guard<std::mutex> lock(g_allowLock);
  g_allowedAddresses = addresses;
}

// Both title and address must pass, by exact match, and an empty set lets everyone through. With
// titles {"CT1"} and no addresses, CT1 is accepted from any host and CT2 from none.
bool DicomAssociationHandler::CheckAccessRights(const ACE_CString& remoteAETitle,
                                                const ACE_CString& remoteIPAddress) const {
  std::lock_guard<std::mutex> lock(g_allowLock);
  const bool titleAllowed = g_allowedTitles.empty() || g_allowedTitles.count(remoteAETitle.c_str());
  const bool addressAllowed = g_allowedAddresses.empty() || g_allowedAddresses.count(remoteIPAddress.c_str());
  if (titleAllowed && addressAllowed) return true;
  CALPENO_LOG(LM_WARNING, "%C Refused association from AE title %C at %C\n", kPrefix, remoteAETitle.c_str(),
              remoteIPAddress.c_str());
  return false;
}

// A failed accept returns -1 and leaves m_state at 0; later runs skip straight to the messages.
// PROCESS_CLOSED is reported as 0, while failed and requeued results are returned as they are.
int DicomAssociationHandler::Execute_i() {
  CALPENO_LOG(LM_DEBUG, "%C Entering Execute_i()\n", kPrefix);
  if (m_state == 0) {
    if (!acceptAssociation()) return -1;
    m_state = 1;
  }
  if (m_state == 1) {
    // After a message is done the association reads its next one on this
    // worker while no other request waits for the scheduler: queuing itself
    // again would only hand it to another worker, whose wake-up every
    // message would then wait for. Once others wait, it queues behind them.
    ProcessResult result;
    bool readNext = false;
    do {
      readNext = false;
      result = processAssociation(readNext);
    } while (readNext && !OthersWaiting());
    if (readNext) Reactivate(Calpeno::NORMAL_PRIORITY);
    // Only locals are read here: once the job is queued or parked, another thread may already be
    // running it.
    return result == PROCESS_FAILED || result == PROCESS_REQUEUED ? result : 0;
  }
  return 0;
}

// The delay is the number of seconds before a handler that asked for a retry is called again; 0
// becomes 5 in the other overload.
bool DicomAssociationHandler::acceptAssociation(int retrySeconds) {
  m_retryDelay = retrySeconds;
  return acceptAssociation();
}

MC_STATUS DicomAssociationHandler::WaitOnce(int& applicationId) {
  if (!m_useTLS) return MC_Wait_For_Association(ServiceListName().c_str(), 15, &applicationId, &m_associationId);
  const dicomkit::SecureAssociationSettings settings = dicomkit::GetSecureAssociationSettings();
  // Each attempt gets a fresh context, filled from the settings in force at that moment.
  m_secureContext.reset(new dicomkit::SSLApplicationContext);
  m_secureContext->certificateFile = m_certificateFile.c_str();
  m_secureContext->privateKeyFile = m_privateKeyFile.empty() ? nullptr : m_privateKeyFile.c_str();
  // The record keeps pointers into strings that live as long as this object.
  m_caFile = settings.caFile;
  m_keyPassword = settings.privateKeyPassword;
  // Pointers are taken only after both strings are assigned, because an assignment may move a
  // string's storage. Empty values go to the toolkit as null.
  m_secureContext->caFile = m_caFile.empty() ? nullptr : m_caFile.c_str();
  m_secureContext->password = m_keyPassword.empty() ? nullptr : m_keyPassword.c_str();
  m_secureContext->verifyPeer = settings.verifyPeer;
  m_secureContext->allowNullCipher = settings.allowNullCipher;
  return MC_Wait_For_Secure_Association(ServiceListName().c_str(), 15, &applicationId, &m_associationId,
                                        &dicomkit::SecureFunctions(), m_secureContext.get());
}

// Returns true only once the peer has been accepted. m_associationInfo is filled on the way and is
// needed later for its socket, on which the job parks.
bool DicomAssociationHandler::acceptAssociation() {
  CALPENO_LOG(LM_DEBUG, "%C In AcceptAssociation.\n", kPrefix);
  const auto started = std::chrono::steady_clock::now();
  if (m_retryDelay == 0) m_retryDelay = 5;
  int applicationId = 0;
  MC_STATUS status = MC_NORMAL_COMPLETION;
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = WaitOnce(applicationId);
    if (status == MC_NORMAL_COMPLETION) break;
    // Counted from before the first attempt: failures after 1500 ms and a further 1000 ms log 2500
    // ms the second time.
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (took > 2000)
      CALPENO_LOG(LM_WARNING, "DicomAssociationHandler::AcceptAssociation: Accepting association took more than %d ms \n",
                  static_cast<int>(took));
    CALPENO_LOG(LM_WARNING, "%C Merge library error from MC_Wait_For_Association: %C (%C:%d)\n", kPrefix,
                MC_Error_Message(status), kFile, __LINE__);
    // Only a negotiation that was aborted is tried again, and only once; any other status ends the
    // accept at once.
    if (status != MC_NEGOTIATION_ABORTED || attempt == 1) return false;
    CALPENO_LOG(LM_DEBUG, "%C Retrying AcceptAssociation failure just one more time...\n", kPrefix);
  }
  status = MC_Get_Association_Info(m_associationId, &m_associationInfo);
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "%C Merge library error from MC_Get_Association_Info: %C (%C:%d)\n", kPrefix,
                MC_Error_Message(status), kFile, __LINE__);
    return false;
  }
  if (CheckAccessRights(m_associationInfo.RemoteApplicationTitle, m_associationInfo.RemoteIPAddress)) {
    status = MC_Accept_Association(m_associationId);
    if (status != MC_NORMAL_COMPLETION) {
      CALPENO_LOG(LM_WARNING, "%C Merge library error from MC_Accept_Association: %C (%C:%d)\n", kPrefix,
                  MC_Error_Message(status), kFile, __LINE__);
      return false;
    }
  } else {
    // The peer gets this same reason whether its title or its address was refused.
    status = MC_Reject_Association(m_associationId, PERMANENT_CALLING_AE_TITLE_NOT_RECOGNIZED);
    if (status != MC_NORMAL_COMPLETION)
      CALPENO_LOG(LM_WARNING, "%C Merge library error: %C (%C:%d)\n", kPrefix, MC_Error_Message(status), kFile, __LINE__);
    return false;
  }
  CALPENO_LOG(LM_DEBUG, "%C Association opened: Remote Host Name = %C, Remote IP Address = %C,  Remote AE_Title = %C\n",
              kPrefix, m_associationInfo.RemoteHostName, m_associationInfo.RemoteIPAddress,
              m_associationInfo.RemoteApplicationTitle);
  return true;
}

// Gives up the worker until the peer sends something or the idle time runs out. PROCESS_REQUEUED
// means that handle_close or handle_timeout will queue the job again.
ProcessResult DicomAssociationHandler::ParkUntilInput() {
  unsigned long park;
  {
    std::lock_guard<std::mutex> lock(m_parkLock);
    if (m_registered) {
      CALPENO_LOG(LM_CRITICAL, "%C Need to sleep on association, but already registered with reactor (%C:%d)!\n",
                  kPrefix, kFile, __LINE__);
      return PROCESS_FAILED;
    }
    // Set before registering: the reactor may wake us at once on its own thread.
    m_registered = true;
    // Numbers this park, and the timer carries the number. If the timer of park 4 fires during
    // park 5, handle_timeout sees that 4 is not 5 and ignores it.
    park = ++m_park;
  }
  // The timer before the handler, so that an input at once finds it to cancel.
  const long timer = ACE_Reactor::instance()->schedule_timer(this, reinterpret_cast<const void*>(park),
                                                             ACE_Time_Value(IdleSeconds()));
  {
    std::lock_guard<std::mutex> lock(m_parkLock);
    m_idleTimer = timer;
  }
  if (ACE_Reactor::instance()->register_handler(static_cast<ACE_HANDLE>(m_associationInfo.Tcp_socket), this,
                                                ACE_Event_Handler::READ_MASK) == -1) {
    {
      // The lock is released before CancelIdleTimer, which takes the same non-recursive mutex.
      // Clearing the flag first makes a timer that fires meanwhile return without effect.
      std::lock_guard<std::mutex> lock(m_parkLock);
      m_registered = false;
    }
    CancelIdleTimer();
    CALPENO_LOG(LM_CRITICAL, "%C ACE_Reactor::register_handler failed (%C:%d)!\n", kPrefix, kFile, __LINE__);
    MC_Abort_Association(&m_associationId);
    return PROCESS_FAILED;
  }
  CALPENO_LOG(LM_DEBUG, "%C Sleeping until DICOM is received....\n", kPrefix);
  // The reactor may already have woken the job on another thread, so no member is touched after
  // registering.
  return PROCESS_REQUEUED;
}

// Frees the message and queues the job for the next one. A cancel gets no answer, as DICOM defines
// no response to it. Other commands do: a C-FIND request, 0x0020, is answered as 0x8020.
ProcessResult DicomAssociationHandler::RefuseUnhandled(const char* serviceName, int command) {
  if (command == C_CANCEL_RQ) {
    MC_Free_Message(&m_currentMessageId);
    Reactivate(Calpeno::NORMAL_PRIORITY);
    return PROCESS_REQUEUED;
  }
  // Refused with a status, so that the rest of the peer's batch goes on.
  CALPENO_LOG(LM_WARNING, "%C No handler registered for command %d. (%C:%d)\n", kPrefix, command, kFile, __LINE__);
  // Copied before the message is freed, so that the response does not depend on the message's
  // storage; a null name becomes empty.
  const std::string service = serviceName ? serviceName : "";
  MC_Free_Message(&m_currentMessageId);
  if (dicomkit::HandleResponse(m_associationId, service.c_str(), command | kResponseBit, kSopClassNotSupported,
                               nullptr) != 0) {
    MC_Abort_Association(&m_associationId);
    return PROCESS_FAILED;
  }
  Reactivate(Calpeno::NORMAL_PRIORITY);
  return PROCESS_REQUEUED;
}

// True means that m_currentMessageId and m_currentHandler are both set. On false, outcome holds
// the result and the job has already been parked, queued again, closed or aborted, so the caller
// just returns it.
bool DicomAssociationHandler::ReadNextMessage(ProcessResult& outcome) {
  const char* serviceName = nullptr;
  int command = 0;
  MC_STATUS status;
  {
    // The handler stores the message where it chooses: a C-STORE's pixel
    // data reach the library's call-back when it does (ReceiveTinyImage).
    Toolkit::DeferredPixelHandOver deferred(dicomkit::PixelDataCallback);
    // Waits one second: a peer sending a batch is read on without a detour through the reactor,
    // and a silent one soon frees the worker.
    status = MC_Read_Message(m_associationId, 1, &m_currentMessageId, &serviceName, &command);
  }
  if (status == MC_TIMEOUT) {
    outcome = ParkUntilInput();
    return false;
  }
  if (status == MC_INVALID_MESSAGE_RECEIVED) {
    // Answered with a failure status by the toolkit; the association goes on.
    CALPENO_LOG(LM_WARNING, "%C Message refused on association %d (%C:%d)\n", kPrefix, m_associationId, kFile,
                __LINE__);
    Reactivate(Calpeno::NORMAL_PRIORITY);
    outcome = PROCESS_REQUEUED;
    return false;
  }
  if (status == MC_ASSOCIATION_CLOSED) {
    CALPENO_LOG(LM_DEBUG, "%C Association closed (%d).\n", kPrefix, m_associationId);
    outcome = PROCESS_CLOSED;
    return false;
  }
  if (status != MC_NORMAL_COMPLETION) {
    CALPENO_LOG(LM_WARNING, "%C Merge library error: %C (%C:%d)\n", kPrefix, MC_Error_Message(status), kFile, __LINE__);
    MC_Abort_Association(&m_associationId);
    outcome = PROCESS_FAILED;
    return false;
  }
  // The service name alone picks the handler; the command matters only when there is none.
  m_currentHandler = DicomHandlerFactory::create(serviceName);
  CALPENO_LOG(LM_DICOM_TRAFFIC,
              "%C Association %d opened for %C: Remote Host Name = %C, Remote IP Address = %C,  Remote AE_Title = %C\n",
              kPrefix, m_associationId, m_currentHandler.get() ? m_currentHandler->name().c_str() : "",
              m_associationInfo.RemoteHostName, m_associationInfo.RemoteIPAddress,
              m_associationInfo.RemoteApplicationTitle);
  if (m_currentHandler.get()) return true;
  outcome = RefuseUnhandled(serviceName, command);
  return false;
}

// Performs one step: at most one message read and one handler call. It only ever sets readNext to
// true, so the caller clears it beforehand.
ProcessResult DicomAssociationHandler::processAssociation(bool& readNext) {
  bool expired;
  {
    std::lock_guard<std::mutex> lock(m_parkLock);
    expired = m_idleExpired;
  }
  if (expired) {
    CALPENO_LOG(LM_WARNING, "%C Association %d silent for %d s; aborted (%C:%d)\n", kPrefix, m_associationId,
                IdleSeconds(), kFile, __LINE__);
    MC_Abort_Association(&m_associationId);
    return PROCESS_CLOSED;
  }
  ProcessResult outcome = PROCESS_REQUEUED;
  // A handler still set from an earlier step asked for a retry, so the same message goes to it
  // again and nothing is read.
  if (!m_currentHandler.get() && !ReadNextMessage(outcome)) return outcome;
  // A result of 1 keeps handler and message for another call after m_retryDelay seconds; any other
  // result counts as done.
  if (m_currentHandler->handle(m_associationId, m_currentMessageId) == 1) {
    CALPENO_LOG(LM_DEBUG, "%C Sleeping handler, will retry in %d seconds\n", kPrefix, m_retryDelay);
    Reactivate(Calpeno::NORMAL_PRIORITY, ACE_Time_Value(m_retryDelay));
    return PROCESS_REQUEUED;
  }
  // Without this the next step would hand the finished message to the old handler instead of
  // reading a new one.
  m_currentHandler.reset();
  readNext = true;
  return PROCESS_REQUEUED;
}

// With no scheduler it answers true, which ends the caller's read loop.
bool DicomAssociationHandler::OthersWaiting() {
  DicomScheduler* scheduler = DicomScheduler::instance();
  return !scheduler || scheduler->pending() > 0;
}

// Reads nothing itself. Returning -1 makes the reactor remove the handler and call handle_close,
// which queues the job; otherwise the unread bytes would trigger this call again and again.
int DicomAssociationHandler::handle_input(ACE_HANDLE) {
  CALPENO_LOG(LM_DEBUG, "%C In handle_input (%d).\n", kPrefix, m_associationId);
  // Must come before the lock below, since it takes m_parkLock itself.
  CancelIdleTimer();
  std::lock_guard<std::mutex> lock(m_parkLock);
  m_registered = false;
  return -1;
}

int DicomAssociationHandler::handle_timeout(const ACE_Time_Value&, const void* act) {
  {
    std::lock_guard<std::mutex> lock(m_parkLock);
    // A timer of an earlier park, or of one the input ended already.
    if (reinterpret_cast<unsigned long>(act) != m_park || !m_registered) return 0;
    // The timer has fired and its id may be given out again, so it must not be cancelled later.
    m_idleTimer = -1;
    m_registered = false;
    // The abort itself is left to processAssociation, on a worker rather than the reactor's
    // thread.
    m_idleExpired = true;
  }
  // DONT_CALL suppresses handle_close, which would queue the job a second time.
  ACE_Reactor::instance()->remove_handler(static_cast<ACE_HANDLE>(m_associationInfo.Tcp_socket),
                                          ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
  Reactivate(Calpeno::NORMAL_PRIORITY);
  return 0;
}

// Takes the id out under the lock, so that two callers cannot both cancel it, and calls the
// reactor after releasing the lock, which handle_timeout also needs.
void DicomAssociationHandler::CancelIdleTimer() {
  long timer;
  {
    std::lock_guard<std::mutex> lock(m_parkLock);
    timer = m_idleTimer;
    m_idleTimer = -1;
  }
  if (timer != -1) ACE_Reactor::instance()->cancel_timer(timer);
}

// Reached after handle_input returns -1; this is where arriving input puts the job back in the
// scheduler's queue.
int DicomAssociationHandler::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
  CALPENO_LOG(LM_DEBUG, "%C In handle_close (%d).\n", kPrefix, m_associationId);
  Reactivate(Calpeno::NORMAL_PRIORITY);
  return 0;
}

}  // namespace DICOM
