// What a program that links the library loads for each use of it: the
// parser (Xerces-C, and through it libcurl and ICU) only once it parses,
// libxml2 only once it makes a DOM document, Boost.Regex only once it
// matches a wildcard.
#include <gtest/gtest.h>

#include <string>

#include "platform/Process.h"

namespace {

// The shared objects the probe has loaded after `mode`, one path a line.
std::string LoadedAfter(const std::string& mode) {
  Platform::ProcessSpec spec;
  spec.argv = {std::string(CALPENO_TEST_BINARY_DIR) + "/xml_parser_load_probe", mode};
  spec.timeoutMs = 60000;
  spec.outputLimit = 1 << 20;
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  EXPECT_TRUE(result.Succeeded()) << mode << ": " << result.Status() << " " << result.output;
  return result.output;
}

bool Holds(const std::string& loaded, const char* name) { return loaded.find(name) != std::string::npos; }

}  // namespace

TEST(ParserModule, LoadedOnlyByTheUseThatNeedsIt) {
  const std::string idle = LoadedAfter("idle");
  ASSERT_TRUE(Holds(idle, "libxml.so"));
  for (const char* name : {"libXmlParsers", "libxerces-c", "libcurl", "libgnutls", "libcrypto", "libXmlDom",
                           "libxml2", "libicu", "liblzma", "libBasekitRegex", "libboost_regex"})
    EXPECT_FALSE(Holds(idle, name)) << name << " loaded by a program that only links the library:\n" << idle;

  const std::string parsed = LoadedAfter("parse");
  EXPECT_TRUE(Holds(parsed, "libXmlParsers")) << parsed;
  EXPECT_TRUE(Holds(parsed, "libxerces-c")) << parsed;
  EXPECT_FALSE(Holds(parsed, "libboost_regex")) << parsed;
  EXPECT_FALSE(Holds(parsed, "libxml2")) << parsed;

  const std::string dom = LoadedAfter("dom");
  EXPECT_TRUE(Holds(dom, "libXmlDom")) << dom;
  EXPECT_TRUE(Holds(dom, "libxml2")) << dom;
  EXPECT_FALSE(Holds(dom, "libxerces-c")) << dom;

  const std::string matched = LoadedAfter("match");
  EXPECT_TRUE(Holds(matched, "libBasekitRegex")) << matched;
  EXPECT_FALSE(Holds(matched, "libxerces-c")) << matched;
}
