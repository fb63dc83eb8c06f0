/*
 * Keeps one process-wide utilities object for the current session and server URL, whose REST
 * accessors are made with that session. Callers get shared ownership, so a replacement does not
 * destroy an object still in use.
 */
#include "soloframe/Transport/StudyAuthority/Internals/SADevivOroradezuServerUtilities.h"

#include <mutex>

#include "soloframe/Transport/StudyAuthority/Internals/SADevivOroradezuRestAccessorWrapper.h"

SADevivOroradezuServerUtilities::SADevivOroradezuServerUtilities(const ACE_CString& serverUrl,
                                                                 SADevivOroradezuTransport* session, bool flag)
    : DevivOroradezuServerUtilities(serverUrl, flag), session_(session) {}

SADevivOroradezuServerUtilities::~SADevivOroradezuServerUtilities() = default;

std::unique_ptr<DevivOroradezuRestAccessorWrapper> SADevivOroradezuServerUtilities::CreateRestAccessorWrapper() {
  return std::make_unique<SADevivOroradezuRestAccessorWrapper>(session_, GetDefaultURI());
}

std::shared_ptr<SADevivOroradezuServerUtilities> SADevivOroradezuServerUtilities::Current(
    const ACE_CString& serverUrl, SADevivOroradezuTransport* session, bool flag) {
  static std::mutex lock;
  // Kept past the end of main: the utilities' accessors are not torn down
  // while the transport stack's statics are.
  static auto* current = new std::shared_ptr<SADevivOroradezuServerUtilities>;
  // Held through the return, so the copy of the pointer is made before another thread can replace
  // it.
  std::lock_guard<std::mutex> guard(lock);
  // The flag is not compared: with the same session and URL, the existing object comes back with
  // the flag it was made with.
  if (!*current || (*current)->GetSession() != session || (*current)->GetServerURL() != serverUrl)
    *current = std::make_shared<SADevivOroradezuServerUtilities>(serverUrl, session, flag);
  return *current;
}
