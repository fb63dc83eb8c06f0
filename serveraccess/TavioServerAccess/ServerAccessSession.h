// The server-access module's one session with the servers, shared by every
// study-transport object of the process. In CORBA mode (framework option 46
// set) it starts the ORB once; otherwise it logs the user on to the study
// authority and keeps that logon alive from a thread of its own, sending a
// keep-alive every KeepAliveInterval milliseconds (FrameworkSettings, default
// 360,000) until it is stopped, finds no transport or a keep-alive fails.
// Each Initialize also installs the module's logging hook.
//
// A second Initialize by the same user keeps the session: in CORBA mode it
// returns at once, in study-authority mode it applies the setting again but
// neither logs on nor starts a second thread. Another user switches the
// session: the keep-alive thread is stopped (waiting at most 5 s), the old
// user logged off, the new one logged on, and a new thread started. At most
// one keep-alive thread runs at a time. A failed ORB start leaves no
// transport behind, so the next Initialize tries again.
//
// Threads: Initialize runs under the session's lock; the study-authority URL
// is copied under that lock wherever it is read, the keep-alive thread
// included. The transports, once made, live as long as the session.
#pragma once

#include <ace/SString.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "serveraccess/TavioServerAccess/TavioServerAccessExport.h"
#include "soloframe/Framework/Configuration.h"

class SACORBATransport;
class SADevivOroradezuTransport;

class TAVIOSERVERACCESS_EXPORT ServerAccessSession {
 public:
  // The process's session, made on first use (once, whichever thread comes
  // first) and kept until the process ends.
  static ServerAccessSession& Instance();

  // A session of its own; the module uses Instance().
  ServerAccessSession();
  virtual ~ServerAccessSession();
  ServerAccessSession(const ServerAccessSession&) = delete;
  ServerAccessSession& operator=(const ServerAccessSession&) = delete;

  // 0, or -1 with `error` set: "ServerAccessSession:: Failed to initialize
  // ORB\n" or "ServerAccessSession: Failed to establish a session (logon)".
  int Initialize(const ServerSetting& setting, const ACE_CString& user, const ACE_CString& token,
                 const ACE_CString& devivOroradezuUrl, ACE_CString& error);

  // Read by the study-transport objects; set by Initialize, then kept.
  SACORBATransport* GetCORBATransport() const;
  SADevivOroradezuTransport* GetDevivOroradezuTransport() const;
  ACE_CString GetServerUrl() const;
  ACE_CString GetDevivOroradezuUrl() const;
  ACE_CString GetUserName() const;
  // Whether a keep-alive thread runs now.
  bool KeepAliveRunning() const;
  // Stops the keep-alive thread, waiting for it at most 5 s; the session
  // stays logged on. Done for the process's session when the process exits.
  void StopKeepAlive();

 private:
  // What one keep-alive thread is told and tells back, under `lock`. Each
  // thread has its own, so a thread that outlived the 5 s wait stays
  // stopped when the next logon starts another.
  struct KeepAliveState {
    bool stopEvent = false;
    bool done = false;
  };

  void KeepAliveProc(std::shared_ptr<KeepAliveState> state);
  // Signals the running thread and waits for it to end, at most `bound`
  // when one is given; the lock is held.
  void StopKeepAlive(std::unique_lock<std::mutex>& held, bool bounded);

  mutable std::mutex lock;
  std::unique_ptr<SACORBATransport> corbaTransport;
  std::unique_ptr<SADevivOroradezuTransport> devivOroradezuTransport;
  ACE_CString userName;
  ACE_CString devivOroradezuUrl;
  ACE_CString serverUrl;
  std::thread keepAliveThread;
  std::shared_ptr<KeepAliveState> keepAliveState;
  std::condition_variable stopSignal;
  std::condition_variable doneSignal;
};
