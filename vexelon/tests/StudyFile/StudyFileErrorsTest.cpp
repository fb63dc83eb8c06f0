// Texts of the study file exceptions.
#include "vexelon/VqkFF/StudyFileErrors.h"

#include <gtest/gtest.h>

#include "platform/testing/LogCapture.h"

namespace {

TEST(StudyFileErrors, Texts) {
  // Must be declared before the table: no exception here is ever thrown, so the log lines checked
  // below are written while the table is being built.
  TestSupport::LogCapture log;
  // Holds std::string copies because each exception is a temporary, gone before the loop runs; a
  // kept what() pointer would dangle.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {ComponentNotFound("x.xml", "/s/a.vqk").what(), "Component Not Found x.xml in file /s/a.vqk"},
      {OSError("Read failed", "/s/a.vqk", "FileRef.cpp", 12).what(), "Read failed /s/a.vqk"},
      {OSError("Could not open study:", nullptr).what(), "Could not open study: "},
      {TransactionError("Null component", nullptr).what(), "Null component"},
      {TransactionError("Attempt to Read a component outside of a transaction", "/s/a.vqk", "C.cpp", 7).what(),
       "Attempt to Read a component outside of a transaction/s/a.vqk(C.cpp:7)"},
      {InvalidComponent("VqkComponent(): ", "/s/a.vqk", 0).what(), "VqkComponent(): (/s/a.vqk:0)"},
      {BadFile("Invalid Header error", "/s/a.vqk").what(), "Invalid Header error/s/a.vqk"},
      {ComponentAlreadyExists("x.xml", "/s/a.vqk", 614, 0).what(), "ComponentAlreadyExists x.xml/s/a.vqk"},
      {FileTooLarge().what(), ""},
      {FileWriteError("VqkComponent::Sync: Sync failed").what(), "VqkComponent::Sync: Sync failed"},
      {BadReference().what(), "Null File Reference"},
      {FilePermissionError().what(), "File Permissions Error"},
      {VersionError().what(), "Version Error"},
  };
  // The separators are part of the expected texts: OSError puts a space before the path and keeps
  // it for a null path, while TransactionError adds nothing for null.
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
  EXPECT_TRUE(log.Contains("Read failed, '/s/a.vqk'. OS Error"));
  EXPECT_TRUE(log.Contains("BadFile Exception thrown Invalid Header error/s/a.vqk!"));
  // The third argument is the low word and the fourth the high word: 614 is 0x266, and 2 << 32
  // gives 0x200000000.
  EXPECT_EQ(ComponentAlreadyExists("x", "p", 614, 2).Id(), 0x200000266ull);
}

}  // namespace
