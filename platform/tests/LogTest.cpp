/*
 * Checks the text, location, error number handling and debug switch of the logging macros. Output
 * is either caught in memory, by pointing ACE's log at a string stream for one scope, or read from
 * a child process started with a chosen environment. The debug switch outlives a single test, so
 * tests that change it keep the previous value and put it back at their end.
 */
#include "platform/Log.h"

#include <ace/Log_Msg.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/LogText.h"
#include "platform/testing/TestKit.h"

namespace {

// Captures what ACE logs into a string for the duration of a test.
class CapturedLog {
 public:
  // The old stream and flags are read before anything is changed. set_flags only adds bits, so
  // STDERR has to be cleared separately, and false tells ACE not to delete out_, which belongs to
  // this object.
  CapturedLog() {
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    oldStream_ = log->msg_ostream();
    oldFlags_ = log->flags();
    log->msg_ostream(&out_, false);
    log->set_flags(ACE_Log_Msg::OSTREAM);
    log->clr_flags(ACE_Log_Msg::STDERR);
  }
  // The old stream goes back before out_ is destroyed, so ACE is not left with a dangling pointer.
  // OSTREAM is cleared first because set_flags cannot remove it; if it was set before the capture,
  // oldFlags_ brings it back.
  ~CapturedLog() {
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    log->msg_ostream(oldStream_, false);
    log->clr_flags(ACE_Log_Msg::OSTREAM);
    log->set_flags(oldFlags_);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  ACE_OSTREAM_TYPE* oldStream_;
  unsigned long oldFlags_;
};

// The %m in the format expands to the text of errno, so the macro must not disturb errno while it
// builds its prefix, nor leave it changed for the caller. It is compared right after the call,
// before other code can overwrite it.
TEST(Log, PrefixesLocationOrNumberAndKeepsErrno) {
  CapturedLog captured;
  errno = ENOENT;
  CALPENO_LOG(LM_ERROR, "Thing::Do: %C failed: %m\n", "open");
  EXPECT_EQ(errno, ENOENT);
  CALPENO_LOG_ID(4711, LM_WARNING, "Thing::Do: %d%%\n", 50);
  const std::string text = captured.text();
  EXPECT_NE(text.find("(LogTest.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find(") Thing::Do: open failed: No such file or directory\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[4711] Thing::Do: 50%\n"), std::string::npos) << text;
}

// Warnings and above always; the chatty priorities only while debug logging
// is asked for, by a caller or by the environment.
TEST(Log, ChattyPrioritiesOnlyWhenDebugIsAsked) {
  const std::string role = TestSupport::ChildRole();
  // The child runs this same test body and takes this branch. _exit ends it here, so it neither
  // starts children of its own nor runs the checks below.
  if (!role.empty()) {
    CALPENO_LOG(LM_DEBUG, "Thing::Do: debug-line\n");
    CALPENO_LOG(LM_INFO, "Thing::Do: info-line\n");
    CALPENO_LOG(LM_WARNING, "Thing::Do: warning-line\n");
    _exit(0);
  }
  struct Case {
    const char* variable;
    bool chatty;
  } cases[] = {{"CALPENO_LOG_DEBUG=", false}, {"CALPENO_LOG_DEBUG=0", false}, {"CALPENO_LOG_DEBUG=1", true}};
  for (const Case& c : cases) {
    const Platform::ProcessResult r =
        TestSupport::RunChildRole("Log.ChattyPrioritiesOnlyWhenDebugIsAsked", "log", {c.variable});
    ASSERT_EQ(r.exitCode, 0) << c.variable << ": " << r.output;
    // The warning proves that the child's log output arrives at all; without it, a missing debug
    // or info line would prove nothing.
    EXPECT_NE(r.output.find("warning-line"), std::string::npos) << c.variable << ": " << r.output;
    EXPECT_EQ(r.output.find("debug-line") != std::string::npos, c.chatty) << c.variable << ": " << r.output;
    EXPECT_EQ(r.output.find("info-line") != std::string::npos, c.chatty) << c.variable << ": " << r.output;
  }

  const char* asked = std::getenv("CALPENO_LOG_DEBUG");
  // The default can only be checked when the environment of the test run leaves the variable unset
  // or empty.
  if (!asked || !*asked) {
    EXPECT_FALSE(Platform::DebugLogging()) << "debug logging is off unless asked for";
  }
  const bool before = Platform::SetDebugLogging(false);
  {
    CapturedLog log;
    CALPENO_LOG(LM_DEBUG, "Thing::Do: quiet\n");
    CALPENO_LOG(LM_ERROR, "Thing::Do: loud\n");
    EXPECT_EQ(log.text().find("quiet"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("loud"), std::string::npos) << log.text();
  }
  Platform::SetDebugLogging(true);
  {
    CapturedLog log;
    CALPENO_LOG_ID(7, LM_DEBUG, "Thing::Do: asked\n");
    EXPECT_NE(log.text().find("[7] Thing::Do: asked"), std::string::npos) << log.text();
  }
  Platform::SetDebugLogging(before);
}

// A fixed text comes out as written, its location beside it on the log
// message, and under the same debug switch as the prefixed forms.
TEST(Log, FixedTextAsWrittenWithItsLocationBeside) {
  const bool before = Platform::SetDebugLogging(false);
  {
    CapturedLog captured;
    errno = EAGAIN;
    CALPENO_LOG_TEXT(LM_ERROR, "%tTAG@ \"%s\" 0x%08X\r\n", "x", 0x80004005u);
    // Has to stay directly below the logging call, whose line number it works out from its own.
    const int line = __LINE__ - 1;
    EXPECT_EQ(errno, EAGAIN);
    // Dropped by the switch, and it must leave the recorded location alone: linenum() below still
    // has to give the line of the error call.
    CALPENO_LOG_TEXT(LM_INFO, "quiet\n");
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    EXPECT_EQ(log->linenum(), line);
    const std::string file = log->file();
    EXPECT_EQ(file.substr(file.rfind('/') + 1), "LogTest.cpp");
    const std::string text = captured.text();
    const std::string expected = "TAG@ \"x\" 0x80004005\r\n";
    // Guards the subtractions below, which would wrap around if the text were shorter than
    // expected.
    ASSERT_GT(text.size(), expected.size()) << text;
    EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << text;
    // The expected text starts with a letter, so the first character that is no digit marks where
    // the thread id from %t ends. With an id of 1234 the text has 25 characters, 21 of them
    // expected, and the first non-digit is at 4.
    EXPECT_EQ(text.find_first_not_of("0123456789"), text.size() - expected.size()) << "the thread id: " << text;
  }
  Platform::SetDebugLogging(before);
}

}  // namespace
