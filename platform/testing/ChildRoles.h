// Child roles that are no tests: a body this test binary runs in place of its
// tests when CALPENO_TEST_ROLE names one of its roles (the test main looks
// first), ending the process with the body's return value. A run of the
// tests neither runs nor lists them, so they never show as skipped tests.
//
//   CALPENO_CHILD_ROLE(Writer, "write") { return Write() ? 0 : 1; }
//   ... TestSupport::RunRole("write") ...
//
// One body may serve several roles; `role` says which one was asked for.
// A body written with GoogleTest's assertions (ASSERT_* ends it early) is
// declared with CALPENO_CHILD_ROLE_CHECKED instead: the role then ends with 0
// when none of them failed and 1 otherwise, failures printed as they happen.
// The child inherits the environment (registry root and runtime folders
// included), as with the roles of TestKit.h that run inside a test. A binary
// asked for a role it does not have ends with 127, so a misspelt role never
// passes as a run of no tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

// Two bodies for one role (two files of one binary choosing one name) would
// leave one of them silently unrun: the binary stops at its start instead.
struct ChildRoleRegistration {
  ChildRoleRegistration(std::initializer_list<const char*> roles, ChildRoleBody body) {
    for (const char* role : roles) {
      if (!ChildRoleBodies().emplace(role, body).second) {
        std::fprintf(stderr, "two child roles are named \"%s\" in this test binary\n", role);
        std::abort();
      }
    }
  }
};

// The body of `role`, or nullptr when none is registered for it.
inline ChildRoleBody FindChildRole(const std::string& role) {
  const auto found = ChildRoleBodies().find(role);
  return found == ChildRoleBodies().end() ? nullptr : found->second;
}

// The argument that asks the test main for a role and nothing else.
inline constexpr const char* kRoleOnlyArgument = "--calpeno-role-only";

// The spec that runs `program` (this test binary, or a copy of it elsewhere)
// in a registered role; the child inherits the environment plus
// `setVariables`.
inline Platform::ProcessSpec RoleSpec(const std::string& role, const std::vector<std::string>& setVariables = {},
                                      const std::string& program = "/proc/self/exe") {
  Platform::ProcessSpec spec = ChildRoleSpec("-*", role, setVariables);
  spec.argv[0] = program;
  spec.argv.push_back(kRoleOnlyArgument);
  return spec;
}

// Starts this test binary in a registered role.
inline Platform::Process StartRole(const std::string& role, const std::vector<std::string>& setVariables = {}) {
  return Platform::Process(RoleSpec(role, setVariables));
}

// Runs a registered role to its end (60 s at most) and answers what happened.
inline Platform::ProcessResult RunRole(const std::string& role, const std::vector<std::string>& setVariables = {},
                                       int timeoutMs = 60000) {
  Platform::ProcessSpec spec = RoleSpec(role, setVariables);
  spec.timeoutMs = timeoutMs;
  return Platform::RunProgram(spec);
}

}  // namespace TestSupport

#define CALPENO_CHILD_ROLE(name, ...)                                                              \
  static int CalpenoChildRole_##name(const std::string& role);                                     \
  static const ::TestSupport::ChildRoleRegistration CalpenoChildRoleRegistration_##name(           \
      {__VA_ARGS__}, &CalpenoChildRole_##name);                                                    \
  static int CalpenoChildRole_##name([[maybe_unused]] const std::string& role)

#define CALPENO_CHILD_ROLE_CHECKED(name, ...)                                                      \
  static void CalpenoCheckedChildRole_##name(const std::string& role);                             \
  CALPENO_CHILD_ROLE(name, __VA_ARGS__) {                                                          \
    CalpenoCheckedChildRole_##name(role);                                                          \
    std::fflush(nullptr);                                                                          \
    return ::testing::Test::HasFailure() ? 1 : 0;                                                  \
  }                                                                                                \
  static void CalpenoCheckedChildRole_##name([[maybe_unused]] const std::string& role)
