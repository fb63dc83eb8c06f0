/*
 * Forwards log messages to the service through an accessor wrapper that is made on first use from
 * the server URL. A message the service does not take becomes a local warning and a false result.
 */
#include "soloframe/Transport/StudyAuthority/Internals/DevivOroradezuServerUtilities.h"

#include <string>

#include "platform/Log.h"

DevivOroradezuServerUtilities::DevivOroradezuServerUtilities(const ACE_CString& serverUrl, bool flag)
    : serverUrl_(serverUrl), flag_(flag) {}

DevivOroradezuServerUtilities::~DevivOroradezuServerUtilities() = default;

DevivOroradezuRestAccessorWrapper::UriParser DevivOroradezuServerUtilities::GetDefaultURI() const {
  return DevivOroradezuRestAccessorWrapper::UriParser(std::string(serverUrl_.c_str(), serverUrl_.length()), false);
}

std::unique_ptr<DevivOroradezuRestAccessorWrapper> DevivOroradezuServerUtilities::CreateRestAccessorWrapper() {
  return std::make_unique<DevivOroradezuRestAccessorWrapper>(GetDefaultURI());
}

DevivOroradezuRestAccessorWrapper& DevivOroradezuServerUtilities::Wrapper() {
  // Threads that arrive together wait for one creation. If it throws, the flag stays unset and the
  // next call tries again.
  std::call_once(wrapperMade_, [this] { wrapper_ = CreateRestAccessorWrapper(); });
  return *wrapper_;
}

bool DevivOroradezuServerUtilities::LogMessage(int32_t firstValue, uint32_t secondValue,
                                               const ACE_CString& applicationName, const ACE_CString& text) {
  const auto status = Wrapper().GetRestAccessor().LogMessage(
      firstValue, secondValue, std::string(applicationName.c_str(), applicationName.length()),
      std::string(text.c_str(), text.length()));
  // The status converts to true on success; its description is read just for the warning.
  if (status) return true;
  CALPENO_LOG(LM_WARNING, "DevivOroradezuServerUtilities::LogMessage: the service did not take the message: %C\n",
              status.GetDescription().c_str());
  return false;
}
