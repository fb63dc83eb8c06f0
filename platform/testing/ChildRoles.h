// Child roles that are no tests: a body this test binary runs in place of its
// tests when CALPENO_TEST_ROLE names one of its roles (the test main looks
// first), ending the process with the body's return value. A run of the
// tests neither runs nor lists them, so they never show as skipped tests.
//
//   CALPENO_CHILD_ROLE(Writer, "write") { return Write() ? 0 : 1; }
//   ... TestSupport::RunRole("write") ...
//
// One body may serve several roles; `role` says which one was asked for.
// The child inherits the environment (registry root and runtime folders
// included), as with the roles of TestKit.h that run inside a test.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/TestKit.h"

namespace TestSupport {

using ChildRoleBody = int (*)(const std::string& role);

inline std::map<std::string, ChildRoleBody>& ChildRoleBodies() {
  static std::map<std::string, ChildRoleBody> bodies;
  return bodies;
}

struct ChildRoleRegistration {
  ChildRoleRegistration(std::initializer_list<const char*> roles, ChildRoleBody body) {
    for (const char* role : roles) ChildRoleBodies()[role] = body;
  }
};

// The body of `role`, or nullptr when none is registered for it.
inline ChildRoleBody FindChildRole(const std::string& role) {
  const auto found = ChildRoleBodies().find(role);
  return found == ChildRoleBodies().end() ? nullptr : found->second;
}

// Starts this test binary in a registered role; the child inherits the
// environment plus `setVariables`. No test is selected, so a role nobody
// registered runs nothing.
inline Platform::Process StartRole(const std::string& role, const std::vector<std::string>& setVariables = {}) {
  return Platform::Process(ChildRoleSpec("-*", role, setVariables));
}

// Runs a registered role to its end (60 s at most) and answers what happened.
inline Platform::ProcessResult RunRole(const std::string& role, const std::vector<std::string>& setVariables = {},
                                       int timeoutMs = 60000) {
  return RunChildRole("-*", role, setVariables, timeoutMs);
}

}  // namespace TestSupport

#define CALPENO_CHILD_ROLE(name, ...)                                                              \
  static int CalpenoChildRole_##name(const std::string& role);                                     \
  static const ::TestSupport::ChildRoleRegistration CalpenoChildRoleRegistration_##name(           \
      {__VA_ARGS__}, &CalpenoChildRole_##name);                                                    \
  static int CalpenoChildRole_##name([[maybe_unused]] const std::string& role)
