/*
 * Installs thread hooks and checks that the process-wide debug logging switch and the tracing
 * state of newly spawned ACE threads both follow the hook's settings. The spawned thread reports
 * its state through a shared flag, which the test reads after joining it.
 */
#include "soloframe/Framework/ThreadHook.h"

#include <ace/Log_Msg.h>
#include <ace/Thread_Manager.h>
#include <gtest/gtest.h>

#include <memory>

#include "platform/Log.h"

namespace {

bool threadTraces = false;

ACE_THR_FUNC_RETURN ReadTracing(void*) {
  threadTraces = ACE_LOG_MSG->tracing_enabled();
  return 0;
}

bool SpawnedThreadTraces() {
  threadTraces = !threadTraces;
  EXPECT_NE(ACE_Thread_Manager::instance()->spawn(ReadTracing), -1);
  // Waiting for the thread orders its write before the read below, so the plain bool needs no
  // lock.
  EXPECT_NE(ACE_Thread_Manager::instance()->wait(), -1);
  return threadTraces;
}

// Logging off turns the chatty lines off; logging on leaves the host's
// choice. Threads that ACE starts run through the latest hook.
TEST(ThreadHook, InstallCarriesTheSessionsLoggingChoice) {
  // The switch belongs to the whole process, so its previous value is kept and put back at the
  // end.
  const bool before = Platform::SetDebugLogging(true);
  Thread_Hook::Install(std::make_unique<Thread_Hook>(true, "\\SystemLogTVSA", true));
  EXPECT_TRUE(Platform::DebugLogging());
  EXPECT_TRUE(SpawnedThreadTraces());
  auto* hook = dynamic_cast<Thread_Hook*>(ACE_Thread_Hook::thread_hook());
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->LogName(), "\\SystemLogTVSA");

  Thread_Hook::Install(std::make_unique<Thread_Hook>(false, "\\SystemLogTVSA", false));
  EXPECT_FALSE(Platform::DebugLogging());
  EXPECT_FALSE(SpawnedThreadTraces());
  Platform::SetDebugLogging(before);
}

}  // namespace
