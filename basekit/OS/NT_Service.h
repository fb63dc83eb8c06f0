// NT_Service: starts, stops, enables, disables and queries one system
// service by name. Every failure throws NT_Service::APIError.
//
// On this system the services are systemd units, driven through systemctl
// (run directly, never through a shell). Where systemd is not running, as in
// most containers, open() throws an APIError saying that no service manager
// is available. The start types map as: enable() lets the unit be started
// on demand (unmasked, not started at boot); disable() forbids starting it
// (masked); isEnabled() is true unless the unit is masked. isRunning() is
// true while the unit is active, activating or reloading.
//
// Service names are unit names ("nginx", "foo@1.service"): letters, digits
// and ":_.@-", not beginning with '-'; any other name is refused.
#pragma once

#include <ace/SString.h>

#include <exception>
#include <string>
#include <vector>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT NT_Service {
 public:
  class BASEKIT_EXPORT APIError : public std::exception {
   public:
    // The error of the failed step and what failed. A system error (an
    // errno value) adds the system's text for it; otherwise the code is the
    // exit status of systemctl and the context carries its message.
    APIError(int code, const std::string& context, bool systemError = true);
    const char* what() const noexcept override { return message_.c_str(); }
    int errorCode;

   private:
    std::string message_;
  };

  static const char* const FTP_SERVICE;

  explicit NT_Service(const ACE_CString& name);

  void open();
  void run();
  void stop();
  void disable();
  void enable();
  bool isEnabled();
  bool isRunning();

  // Whether a service manager runs on this machine.
  static bool serviceManagerAvailable();

 private:
  // Runs systemctl with the arguments and the unit name; answers its output.
  std::string systemctl(const char* operation, const std::vector<std::string>& arguments,
                        bool mustSucceed);
  void requireOpen(const char* operation) const;

  ACE_CString serviceName;
  bool serviceHandle = false;
};
