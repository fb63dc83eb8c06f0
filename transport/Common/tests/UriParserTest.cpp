#include "transport/Common/UriParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/Common/TransportInfo.h"

namespace {

using namespace Tolvane::Qen::Transport::Common;
using Strings = std::vector<std::string>;

struct ParseCase {
  const char* text;
  bool skip;
  const char* scheme;
  const char* host;
  const char* port;
  Strings paths;
  const char* control;
  const char* fullPath;
  int portNumber;
};

TEST(UriParser, ParseTable) {
  const ParseCase cases[] = {
      {"http://server:8080/study/x/file.bin?a=1&b=2", false, "http", "server", "8080", {"study", "x"}, "file.bin",
       "study/x/file.bin?a=1&b=2", 8080},
      {"http://server", false, "http", "server", "", {}, "", "", -1},
      {"server:81/a/", false, "", "server", "81", {"a"}, "", "a/", 81},
      {"\\\\host\\share\\dir\\f.txt", false, "file", "host", "", {"share", "dir"}, "f.txt", "share/dir/f.txt", -1},
      {"a/b", false, "", "", "", {"a"}, "b", "a/b", -1},
      {"//a/b", true, "", "", "", {"a"}, "b", "a/b", -1},
      {"a//b", false, "", "", "", {"a", ""}, "b", "a//b", -1},
      {"http://[::1]:8443/x", false, "http", "[::1]", "8443", {}, "x", "x", 8443},
      {"https://h/a/b/c?x=1", false, "https", "h", "", {"a", "b"}, "c", "a/b/c?x=1", -1},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    UriParser uri(c.text, c.skip);
    EXPECT_EQ(uri.GetScheme(), c.scheme);
    EXPECT_EQ(uri.GetHostname(), c.host);
    EXPECT_EQ(uri.GetPortNumberStr(), c.port);
    EXPECT_EQ(uri.GetPaths(), c.paths);
    EXPECT_EQ(uri.GetControl(), c.control);
    EXPECT_EQ(uri.GetFullPath(), c.fullPath);
    EXPECT_EQ(uri.GetPortNumber(), c.portNumber);
    EXPECT_EQ(uri.IsRelativeUri(), std::string(c.host).empty());
  }
}

TEST(UriParser, QueryParts) {
  UriParser two("x?a=1#b=2", false);
  ASSERT_EQ(two.GetParameterCount(), 2u);
  EXPECT_EQ(two.GetQueryString(), "a=1#b=2");
  EXPECT_EQ(*two.GetFragment(1).GetItem("b"), Strings{"2"});

  UriParser bare("x?flag&a=1", false);
  EXPECT_EQ(*bare.GetFragment(0).GetParameter("queryParam"), Strings{"flag"});
  EXPECT_EQ(bare.GetQueryString(), "a=1&queryParam=flag");

  UriParser repeated("x?a=1&a=2", false);
  EXPECT_EQ(repeated.GetFragment(0).ToString(), "a=1&a=2");
  EXPECT_EQ(repeated.GetFragment(0).GetCount(), 1u);

  UriParser trailing("x?a=1&", false);
  EXPECT_EQ(trailing.GetQueryString(), "a=1&queryParam=");

  UriParser dropped("x?word#b=2", false);  // a bare word right before '#' is dropped
  EXPECT_EQ(dropped.GetQueryString(), "#b=2");
  EXPECT_EQ(dropped.GetFragment(0).GetItem("queryParam"), nullptr);
}

TEST(UriParser, ComposingRebuildsPathAndQuery) {
  EXPECT_EQ(UriParser("http://h/a/b", false).ToString(), "http://h/a/b");
  EXPECT_EQ(UriParser("http://h/a/b/", false).ToString(), "http://h/a/b/");
  EXPECT_EQ(UriParser("file:///x/y", false).ToString(), "file:///x/y");  // the empty host stays empty
  EXPECT_EQ(UriParser("server:/a", false).ToString(), "server/a");  // no port text: the ':' goes
  EXPECT_EQ(UriParser("server:81/a", false).ToString(), "server:81/a");
  EXPECT_EQ(UriParser("http://h:80/p?z=1&flag&a=2", false).ToString(), "http://h:80/p?a=2&queryParam=flag&z=1");
  UriParser uri("http://h/a/b/c?x=1", false);
  EXPECT_EQ(uri.GetFullPathWithoutControl(), "a/b/?x=1");
  EXPECT_EQ(uri.GetFullPathWithoutControlAndQuery(), "a/b/");
  EXPECT_EQ(uri.GetPaths(true), (Strings{"a", "b", "c"}));
}

TEST(UriParser, UserInformationIsNeverTakenForTheHost) {
  UriParser uri("http://user:secret@server:81/x", false);
  EXPECT_EQ(uri.GetHostname(), "server");
  EXPECT_EQ(uri.GetPortNumberStr(), "81");
  EXPECT_EQ(uri.GetUsername(), "user");
  EXPECT_EQ(uri.GetPassword(), "secret");
  EXPECT_EQ(uri.GetAuthority(), "user:secret@server:81");

  UriParser atInPassword("http://u:p@ss@h/x", false);  // split at the last '@'
  EXPECT_EQ(atInPassword.GetHostname(), "h");
  EXPECT_EQ(atInPassword.GetPassword(), "p@ss");
  EXPECT_EQ(atInPassword.GetPortNumber(), -1);
}

TEST(UriParser, PortNumbersAreDecimal) {
  struct {
    const char* port;
    int number;
  } cases[] = {{"80", 80}, {"010", 10}, {"0x50", -1}, {"0", -1}, {"65535", 65535}, {"65536", -1},
               {"", -1},   {"8a", -1},  {"-1", -1},   {"+80", -1}, {"999999", -1}};
  for (const auto& c : cases) {
    UriParser uri;
    uri.SetPortNumberStr(c.port);
    EXPECT_EQ(uri.GetPortNumber(), c.number) << c.port;
  }
  UriParser uri;
  uri.SetPortNumber(443);
  EXPECT_EQ(uri.GetPortNumberStr(), "443");
}

TEST(UriParser, SetAuthorityReplacesHostAndPortOnlyWhenGiven) {
  UriParser uri("http://a:1/p", false);
  uri.SetAuthority("b");
  EXPECT_EQ(uri.GetAuthority(), "b:1");
  uri.SetAuthority("c:2");
  EXPECT_EQ(uri.GetAuthority(), "c:2");
  EXPECT_EQ(uri.GetControl(), "p");
}

TEST(UriParser, ParsingAddsToAnExistingObject) {
  UriParser uri("http://h/a/", false);
  uri.ParseUriString("b/c", false);
  EXPECT_EQ(uri.GetPaths(), (Strings{"a", "b"}));
  EXPECT_EQ(uri.GetControl(), "c");
  EXPECT_EQ(uri.GetHostname(), "h");
  char text[] = "x/y?q=1";
  UriParser inPlace(text, false);
  EXPECT_EQ(inPlace.GetFullPath(), "x/y?q=1");
  UriParser prefix;
  prefix.ParseUriString("p/q/ignored", 3, false);
  EXPECT_EQ(prefix.GetPaths(), Strings{"p"});
  EXPECT_EQ(prefix.GetControl(), "q");
}

TEST(TransportInfo, HostNameAndAddress) {
  const std::string host = TransportInfo::GetHostName();
  EXPECT_FALSE(host.empty());
  const std::string ip = TransportInfo::GetLocalIP();
  if (!ip.empty()) {
    unsigned a, b, c, d;
    EXPECT_EQ(std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << ip;
  }
}

}  // namespace
