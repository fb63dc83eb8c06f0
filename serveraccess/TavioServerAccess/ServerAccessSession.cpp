/*
 * Opens a user's server session over one of two transports, chosen by option 46, and keeps it
 * alive from a background thread. Initialize sets up the transport and, outside CORBA mode, starts
 * KeepAliveProc after a successful logon; StopKeepAlive ends that thread before a change of user,
 * at process exit and in the destructor. One mutex guards the transports, URLs, user name and
 * thread state. The waits and the keep-alive request give it up, so other calls can run in
 * between, while a logon holds it throughout.
 */
#include "serveraccess/TavioServerAccess/ServerAccessSession.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include "platform/Log.h"
#include "serveraccess/TavioServerAccess/ServerAccessConventions.h"
#include "serveraccess/TavioServerAccess/TavioServerAccess.h"
#include "soloframe/Framework/Options.h"
#include "soloframe/Framework/Settings.h"
#include "soloframe/Transport/Corba/SACORBATransport.h"
#include "soloframe/Transport/StudyAuthority/SADevivOroradezuTransport.h"

namespace {

constexpr int kCorbaModeOption = 46;
constexpr auto kKeepAliveStopWait = std::chrono::milliseconds(5000);

}  // namespace

ServerAccessSession& ServerAccessSession::Instance() {
  // Never destroyed; its keep-alive thread is stopped when the process
  // exits, before the libraries' static texts that it uses go.
  static ServerAccessSession* const session = [] {
    auto* made = new ServerAccessSession;
    std::atexit([] { Instance().StopKeepAlive(); });
    return made;
  }();
  return *session;
}

void ServerAccessSession::StopKeepAlive() {
  std::unique_lock<std::mutex> held(lock);
  StopKeepAlive(held, true);
}

ServerAccessSession::ServerAccessSession() = default;

ServerAccessSession::~ServerAccessSession() {
  std::unique_lock<std::mutex> held(lock);
  StopKeepAlive(held, false);  // the thread uses the transport below
}

// The session keeps ownership of the transport; the lock covers reading the pointer, not the calls
// made through it.
SACORBATransport* ServerAccessSession::GetCORBATransport() const {
  std::lock_guard<std::mutex> guard(lock);
  return corbaTransport.get();
}

SADevivOroradezuTransport* ServerAccessSession::GetDevivOroradezuTransport() const {
  std::lock_guard<std::mutex> guard(lock);
  return devivOroradezuTransport.get();
}

ACE_CString ServerAccessSession::GetServerUrl() const {
  std::lock_guard<std::mutex> guard(lock);
  return serverUrl;
}

ACE_CString ServerAccessSession::GetDevivOroradezuUrl() const {
  std::lock_guard<std::mutex> guard(lock);
  return devivOroradezuUrl;
}

ACE_CString ServerAccessSession::GetUserName() const {
  std::lock_guard<std::mutex> guard(lock);
  return userName;
}

bool ServerAccessSession::KeepAliveRunning() const {
  std::lock_guard<std::mutex> guard(lock);
  return keepAliveState && !keepAliveState->done;
}

int ServerAccessSession::Initialize(const ServerSetting& setting, const ACE_CString& user, const ACE_CString& token,
                                    const ACE_CString& studyAuthorityUrl, ACE_CString& error) {
  std::unique_lock<std::mutex> held(lock);
  // Returns early only once a CORBA transport exists; otherwise a repeated call for the same user
  // goes on, takes the new URLs and skips the logon.
  if (user == userName && corbaTransport) return 0;

  TavioServerAccessModule::StartModule();
  InstallServerAccessLogging();

  serverUrl = ACE_CString(setting.serverUrl.c_str(), setting.serverUrl.size());
  const bool corbaMode = Options::IsOptionSet(kCorbaModeOption);
  if (corbaMode && !corbaTransport) {
    auto started = std::make_unique<SACORBATransport>();
    if (started->Init(serverUrl, false, true) != 0) {
      // Nothing is kept, so the next Initialize starts the ORB again.
      CALPENO_LOG(LM_ERROR, "Failed to initialize ORB\n");
      error = "ServerAccessSession:: Failed to initialize ORB\n";
      return -1;
    }
    corbaTransport = std::move(started);
  }

  devivOroradezuUrl = studyAuthorityUrl;
  if (devivOroradezuTransport && user != userName) {
    CALPENO_LOG(LM_DEBUG, "ServerAccessSession: Initializing with another username. Logoff first.\n");
    StopKeepAlive(held, true);
    try {
      devivOroradezuTransport->Logoff(devivOroradezuUrl);
    } catch (const std::exception& e) {
      CALPENO_LOG(LM_DEBUG, "ServerAccessSession: Logoff failed: %C\n", e.what());
    }
  }

  const bool needLogon = !corbaMode && (!devivOroradezuTransport || user != userName);
  if (!corbaMode && !devivOroradezuTransport)
    devivOroradezuTransport = std::make_unique<SADevivOroradezuTransport>(serverUrl);
  if (needLogon) {
    if (devivOroradezuTransport->Logon(user, token, devivOroradezuUrl) != 0) {
      error = "ServerAccessSession: Failed to establish a session (logon)";
      return -1;
    }
    StopKeepAlive(held, true);  // at most one thread, also after a failed switch
    // A fresh state for each thread: a detached predecessor still sees stopEvent set in its own
    // and cannot be revived by this start.
    keepAliveState = std::make_shared<KeepAliveState>();
    keepAliveThread = std::thread(&ServerAccessSession::KeepAliveProc, this, keepAliveState);
  }
  // Set only on success: if A is logged on and B's logon fails, the name stays A, so a retry for B
  // logs on again.
  userName = user;
  return 0;
}

// Entered and left with the lock held, though waiting and joining release it meanwhile. When
// bounded, a request that takes 7 s outlasts the 5 s wait, so the thread is detached and ends
// after the request returns; when unbounded, the wait lasts until the thread is done.
void ServerAccessSession::StopKeepAlive(std::unique_lock<std::mutex>& held, bool bounded) {
  if (!keepAliveThread.joinable()) return;
  const std::shared_ptr<KeepAliveState> state = keepAliveState;
  state->stopEvent = true;
  stopSignal.notify_all();
  const auto ended = [&] { return state->done; };
  if (bounded && !doneSignal.wait_for(held, kKeepAliveStopWait, ended)) {
    CALPENO_LOG(LM_ERROR, "%C%C", "ServerAccessSession::Initialize", "- No response from keep alive thread.\n");
    keepAliveThread.detach();  // it stays stopped: its own state says so
  } else {
    doneSignal.wait(held, ended);
    held.unlock();
    keepAliveThread.join();
    held.lock();
  }
  keepAliveState.reset();
}

void ServerAccessSession::KeepAliveProc(std::shared_ptr<KeepAliveState> state) {
  const auto interval = std::chrono::milliseconds(FrameworkSettings::KeepAliveIntervalMs());
  std::unique_lock<std::mutex> held(lock);
  for (;;) {
    // True as soon as stopEvent is set, even if that happened during the last request; false after
    // a full interval, so the first request goes out one interval after the thread starts.
    if (stopSignal.wait_for(held, interval, [&] { return state->stopEvent; })) break;
    SADevivOroradezuTransport* const transport = devivOroradezuTransport.get();
    if (!transport) {
      CALPENO_LOG(LM_DEBUG, "ServerAccessSession: Keep alive thread detected a NULL tranport. Bailing out.\n");
      break;
    }
    // Copied under the lock, since Initialize may replace the URL while the request runs without
    // it.
    const ACE_CString url = devivOroradezuUrl;
    held.unlock();
    const int result = transport->KeepAlive(url);
    held.lock();
    if (result != 0) {
      CALPENO_LOG(LM_DEBUG,
                  "ServerAccessSession: Keep alive thread failed to keep session alive. Bailing out.\n");
      break;
    }
  }
  state->done = true;
  doneSignal.notify_all();
}
