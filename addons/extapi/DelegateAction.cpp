/*
 * Puts the host's questions to the browser page as synchronous events and hands back what the
 * observers wrote. Each event carries pointers to the caller's variables, so the answers are in
 * place when the post returns. One object serves the process, and it listens to the exam-lock
 * manager of the session found at its creation.
 */
#include "addons/extapi/DelegateAction.h"

#include <new>
#include <vector>

namespace {

DelegateAction* instance = nullptr;

}  // namespace

const std::string DelegateAction::ACTION_IDENT_MARK_READ = "MARKREAD";
const std::string DelegateAction::ACTION_IDENT_MARK_NEGATIVE = "MARKNEGATIVE";
const std::string DelegateAction::ACTION_IDENT_MARK_POSITIVE = "MARKPOSITIVE";
const std::string DelegateAction::ACTION_IDENT_MARK_UNDECIDED = "MARKUNDECIDED";
const std::string DelegateAction::ACTION_IDENT_PREVIOUS_EXAM = "PREVIOUSEXAM";
const std::string DelegateAction::ACTION_IDENT_NEXT_EXAM = "NEXTEXAM";

DelegateAction::DelegateAction() : Observable("DelegateAction"), server_(Session::SServerInstance()) {
  // A session installed after this point is not picked up; that takes a new instance.
  if (server_ != nullptr) server_->GetExamLockManager().AddListener(this);
}

DelegateAction::~DelegateAction() {
  // Left only when the session registered with is still the installed one:
  // a replaced session is gone with its listeners.
  if (server_ != nullptr && server_ == Session::SServerInstance()) server_->GetExamLockManager().RemoveListener(this);
  Detach();
}

DelegateAction* DelegateAction::Instance() {
  if (instance == nullptr) instance = new (std::nothrow) DelegateAction();
  return instance;
}

DelegateAction* DelegateAction::Current() { return instance; }

void DelegateAction::DestroyInstance() {
  DelegateAction* ending = instance;
  // Cleared before the delete, so an observer that calls Current() while being detached gets null
  // and not an object half destroyed.
  instance = nullptr;
  delete ending;
}

void DelegateAction::FireEventDelegateActionRequested(const char* actionIdent, const char* contextXML,
                                                      bool* handled) {
  if (handled == nullptr) return;
  *handled = false;
  if (GetbDelegateActionInProgress()) return;
  // Observers get an empty string for null, so they need no null test. The casts below only fit
  // the untyped vector; the text stays read-only.
  const char* ident = actionIdent != nullptr ? actionIdent : "";
  const char* context = contextXML != nullptr ? contextXML : "";
  actionInProgress_ = ident;
  inProgress_ = true;
  std::vector<void*> data{const_cast<char*>(ident), const_cast<char*>(context), handled};
  PostEvent(EventDelegateActionRequested, &data);
  inProgress_ = false;
  actionInProgress_.clear();
}

bool DelegateAction::IsLockAllowed(const char* examKey, ACE_String_Base<char>& lockInfo) {
  // Stays true when no observer answers, so locking is allowed unless someone objects.
  bool allowed = true;
  const char* key = examKey != nullptr ? examKey : "";
  std::vector<void*> data{const_cast<char*>(key), &allowed, &lockInfo};
  PostEvent(EventQueryLockExamAllowed, &data);
  return allowed;
}
