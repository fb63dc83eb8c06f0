// DICOM::DicomAssociationHandler: serves one incoming association of the
// DICOM server, from acceptance to release.
//
// A method request of the DICOM scheduler: its first run waits (up to 15 s)
// for an association on the toolkit's listen port, optionally secured with
// TLS, and lets CheckAccessRights decide; each later run reads one message
// (1 s), hands it to the handler the registry makes for its service, and
// goes on with the next message on the same worker while no other request
// waits for the scheduler, queuing itself again once one does (so a busy
// association keeps its thread, and many associations still take turns).
// While the partner is silent it parks on
// ACE_Reactor::instance() by its socket, so the host must run that reactor's
// event loop; a partner silent for the toolkit's reply time-out is aborted.
// A request no handler serves is answered "Refused: SOP class not
// supported" and the association goes on. For an application registered
// with the pixel-data call-back, a C-STORE's pixel data go through the
// call-back when the handler stores the message (DICOMSCP::ReceiveTinyImage),
// into the file it names. One object serves at most one
// association: a host keeps a handler waiting by scheduling a new one (for
// instance from an override of acceptAssociation()).
#pragma once

#include <ace/Event_Handler.h>
#include <ace/SString.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "basekit/Base/Tasks/MethodRequest.h"
#include "dicomkit/DicomkitExport.h"
#include "dicomkit/Server/DicomHandler.h"
#include "dicomkit/dicomkit.h"

namespace DICOM {

enum ProcessResult { PROCESS_FAILED = -1, PROCESS_CLOSED = 0, PROCESS_REQUEUED = 1 };

class DICOMKIT_EXPORT DicomAssociationHandler : public MethodRequest, public ACE_Event_Handler {
 public:
  DicomAssociationHandler();
  ~DicomAssociationHandler() override;

  ActiveObj* GetpActiveObject() override;
  const char* Description() override { return "DicomAssociationHandler"; }
  int Execute_i() override;

  // Whether the calling AE title at the address may associate. The default
  // consults the allow-lists below (empty lists allow everyone) and logs refusals.
  virtual bool CheckAccessRights(const ACE_CString& remoteAETitle, const ACE_CString& remoteIPAddress) const;
  virtual ACE_CString ServiceListName() const { return "Global_SCP_Service_List"; }
  virtual MC_Assoc_Info getAssociationInfo() { return m_associationInfo; }
  virtual void useSSL(bool useTLS, const ACE_CString& certificateFile, const ACE_CString& privateKeyFile);

  // Callers allowed by the default CheckAccessRights; an empty list allows all.
  static void SetAllowedCallingAETitles(const std::set<std::string>& titles);
  static void SetAllowedAddresses(const std::set<std::string>& addresses);

  int handle_input(ACE_HANDLE handle) override;
  int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
  // The association stayed silent for the toolkit's reply time-out while
  // parked: it is aborted on the next run.
  int handle_timeout(const ACE_Time_Value& now, const void* act) override;

  int associationId() const { return m_associationId; }

 protected:
  virtual bool acceptAssociation(int retrySeconds);
  virtual bool acceptAssociation();

 private:
  // One step; `readNext` set when a message was done with and the
  // association is ready for the next (the caller reads it at once or
  // queues the association again).
  ProcessResult processAssociation(bool& readNext);
  // The steps of processAssociation: read the next message and find its
  // handler (true when one is ready, else `outcome` says what to answer);
  // park on the reactor until input or the idle time-out; refuse a message
  // no handler serves.
  bool ReadNextMessage(ProcessResult& outcome);
  ProcessResult ParkUntilInput();
  ProcessResult RefuseUnhandled(const char* serviceName, int command);
  // Whether another request waits for the scheduler's workers.
  static bool OthersWaiting();
  MC_STATUS WaitOnce(int& applicationId);
  void CancelIdleTimer();

  int m_associationId = -1;
  MC_Assoc_Info m_associationInfo{};
  int m_retryDelay = 0;
  int m_state = 0;
  // Parking on the reactor. The worker parks the association and the
  // reactor's thread wakes it (input) or gives up on it (the idle timer), so
  // both change these; m_parkLock guards them and is never held around a
  // call into the reactor (whose own lock is held around handle_input and
  // handle_timeout). Each park has its own number, carried by its timer, so
  // a timer of an earlier park that fires late is ignored.
  std::mutex m_parkLock;
  bool m_registered = false;
  long m_idleTimer = -1;  // reactor timer while parked
  unsigned long m_park = 0;
  bool m_idleExpired = false;
  DicomHandler::Ptr m_currentHandler;
  int m_currentMessageId = -1;
  bool m_useTLS = false;
  ACE_CString m_privateKeyFile;
  ACE_CString m_certificateFile;
  // The secure-association record lives as long as the association: its
  // callbacks use it until the session is shut down.
  std::unique_ptr<dicomkit::SSLApplicationContext> m_secureContext;
  std::string m_caFile;
  std::string m_keyPassword;
};

}  // namespace DICOM
