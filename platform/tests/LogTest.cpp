#include "platform/Log.h"

#include <ace/Log_Msg.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

namespace {

// Captures what ACE logs into a string for the duration of a test.
class CapturedLog {
 public:
  CapturedLog() {
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    oldStream_ = log->msg_ostream();
    oldFlags_ = log->flags();
    log->msg_ostream(&out_, false);
    log->set_flags(ACE_Log_Msg::OSTREAM);
    log->clr_flags(ACE_Log_Msg::STDERR);
  }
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

}  // namespace
