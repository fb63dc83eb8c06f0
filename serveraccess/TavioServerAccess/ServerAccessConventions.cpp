/*
 * Installs the framework's thread hook, with one setting read at each call deciding both of its
 * flags.
 */
#include "serveraccess/TavioServerAccess/ServerAccessConventions.h"

#include <memory>

#include "soloframe/Framework/Settings.h"
#include "soloframe/Framework/ThreadHook.h"

void InstallServerAccessLogging() {
  const bool on = FrameworkSettings::EnableLogging();
  Thread_Hook::Install(std::make_unique<Thread_Hook>(on, "\\SystemLogTVSA", on));
}
