// The host's side of delegated exam actions: the process's one
// DelegateAction offers an exam action to the browser page ("mark read",
// "next exam" ...) and asks it whether an exam may be locked. Both go out
// as events on the observer bus, which the page's CDelegateAction turns
// into script events and answers before the post returns:
//   event 2 (EventDelegateActionRequested): a vector of three untyped
//     pointers, the action identifier (const char*), the context XML
//     (const char*) and a bool* set true when the page took the action;
//   event 4 (EventQueryLockExamAllowed): the exam key (const char*), a bool*
//     allowed (true on entry) and the lock information (ACE_CString*).
// The pointers point into the poster's stack: valid during delivery only.
//
// The singleton registers itself with the server session's exam-lock
// manager when a server session is installed, and leaves it when destroyed.
// Single-threaded: the host's user-interface thread; no lock.
#pragma once

#include <ace/SString.h>

#include <string>

#include "addons/extapi/ExtapiExport.h"
#include "addons/extapi/ILockExamListener.h"
#include "basekit/Base/Tasks/Observer.h"

class SServer;

class EXTAPI_EXPORT DelegateAction : public Observable, public ILockExamListener {
 public:
  static constexpr unsigned EventDelegateActionRequested = 2;
  static constexpr unsigned EventQueryLockExamAllowed = 4;

  static const std::string ACTION_IDENT_MARK_READ;
  static const std::string ACTION_IDENT_MARK_NEGATIVE;
  static const std::string ACTION_IDENT_MARK_POSITIVE;
  static const std::string ACTION_IDENT_MARK_UNDECIDED;
  static const std::string ACTION_IDENT_PREVIOUS_EXAM;
  static const std::string ACTION_IDENT_NEXT_EXAM;

  ~DelegateAction() override;
  DelegateAction(const DelegateAction&) = delete;
  DelegateAction& operator=(const DelegateAction&) = delete;

  // The singleton, created on first use; null when it cannot be allocated.
  static DelegateAction* Instance();
  // The singleton when there is one, without creating it.
  static DelegateAction* Current();
  // Deletes the singleton; its observers receive the detach event.
  static void DestroyInstance();

  // Offers the action to the page: *handled is true when the page took it.
  // An offer made while another is being delivered (from an event handler)
  // is refused: *handled false, nothing posted.
  virtual void FireEventDelegateActionRequested(const char* actionIdent, const char* contextXML, bool* handled);
  // True while an offer is being delivered (also one with an empty
  // identifier).
  bool GetbDelegateActionInProgress() const { return inProgress_; }

  // Asks the page; true when no page refuses.
  bool IsLockAllowed(const char* examKey, ACE_String_Base<char>& lockInfo) override;

 private:
  DelegateAction();

  std::string actionInProgress_;
  bool inProgress_ = false;
  // The server session registered with, so that the same one is left.
  SServer* server_ = nullptr;
};
