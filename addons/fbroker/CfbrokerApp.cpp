/*
 * Gives the application object's fixed answers; only the language varies, and it is asked of the
 * dialog host at each call, so a host set later counts from then on.
 */
#include "addons/fbroker/CfbrokerApp.h"

#include "addons/fbroker/DialogHost.h"

namespace FileBroker {

ResourceException::ResourceException(uint32_t id)
    : std::runtime_error("CfbrokerApp::LoadStringA: no string resource " + std::to_string(id)), id_(id) {}

}  // namespace FileBroker

bool CfbrokerApp::InitInstance() { return true; }

std::string CfbrokerApp::LoadStringA(int, uint32_t id) { throw FileBroker::ResourceException(id); }

uint32_t CfbrokerApp::GetLanguageID() const {
  const FileBroker::IDialogHost* host = FileBroker::GetDialogHost();
  return host ? host->LanguageID() : 1033;
}
