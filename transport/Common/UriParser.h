// The URI model of the transport family: scheme, user information, host,
// port, path segments, a last segment (the "control", often a file or
// resource name) and query parts separated by '#'.
//
// Parsing never fails and never throws for any text: every text yields some
// object. URIs are plain text; nothing is escaped or unescaped. Composing
// (ToString) writes each path segment followed by "/" and rebuilds the query
// from its maps, so names come out sorted and bare words as queryParam=word.
//
// User information ("user:password@host") is split off at the last '@' of
// the authority, so a request never goes to the user name as host. The port
// is kept as written; GetPortNumber reads it as a decimal 1-65535 only.
#pragma once

#include <string>
#include <vector>

#include "transport/Common/CommonExport.h"
#include "transport/Common/URIQuery.h"

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Common {

class TRANSPORT_COMMON_EXPORT UriParser {
 public:
  UriParser() = default;
  UriParser(const std::string& text, bool skipLeadingSlashes);
  UriParser(const char* text, bool skipLeadingSlashes);
  UriParser(char* text, bool skipLeadingSlashes);
  UriParser(const UriParser&) = default;
  UriParser& operator=(const UriParser&) = default;
  ~UriParser() = default;

  // Parse into this object, adding to what it holds.
  void ParseUriString(const std::string& text, bool skipLeadingSlashes);
  void ParseUriString(const char* text, unsigned long length, bool skipLeadingSlashes);
  void ParseUriStringDirectly(char* text, bool skipLeadingSlashes);

  std::string GetScheme() const { return scheme_; }
  void SetScheme(const std::string& scheme) { scheme_ = scheme; }
  std::string GetAuthority() const;
  void SetAuthority(const std::string& authority);
  std::string GetUsername() const { return userName_; }
  std::string GetPassword() const { return password_; }
  std::string GetHostname() const { return hostName_; }
  std::string GetPortNumberStr() const { return port_; }
  void SetPortNumberStr(const std::string& port) { port_ = port; }
  void SetPortNumber(int port);
  // The port as a decimal number 1-65535; -1 when absent or anything else.
  int GetPortNumber() const;
  bool IsRelativeUri() const { return hostName_.empty(); }

  std::string GetControl() const { return control_; }
  void SetControl(const std::string& control) { control_ = control; }
  const std::vector<std::string>& GetPaths() const { return paths_; }
  std::vector<std::string> GetPaths(bool withControl) const;
  std::string GetPath(int index) const { return paths_.at(static_cast<size_t>(index)); }
  int GetPathCount() const { return static_cast<int>(paths_.size()); }
  void SetPaths(const std::vector<std::string>& paths) { paths_ = paths; }
  void AppendPaths(const std::vector<std::string>& paths);

  void AddFragment(const URIQuery& query) { fragments_.push_back(query); }
  const URIQuery& GetFragment(unsigned int index) const { return fragments_.at(index); }
  URIQuery& GetFragment(unsigned int index) { return fragments_.at(index); }
  const std::vector<URIQuery>& GetFragments() const { return fragments_; }
  // Number of query parts (not of parameters).
  unsigned int GetParameterCount() const { return static_cast<unsigned int>(fragments_.size()); }

  std::string GetQueryString() const;
  std::string GetFullPathWithoutControlAndQuery() const;
  std::string GetFullPathWithoutControl() const;
  // Path segments each followed by "/", the control, then "?" and the query
  // when there is one; no leading "/".
  std::string GetFullPath() const;
  std::string ToString() const;

  bool operator==(const UriParser& other) const;

 private:
  void Parse(std::string text, bool skipLeadingSlashes);
  // Parses "[user[:password]@]host[:port]" up to the first '/' or '\' and
  // returns what follows that separator.
  std::string ParseAuthority(const std::string& text, bool replacePortOnlyWhenGiven);
  void ParsePath(const std::string& text);
  void ParseQuery(const std::string& text);

  std::vector<std::string> paths_;
  std::vector<URIQuery> fragments_;
  std::string scheme_;
  std::string control_;
  std::string userName_;
  std::string password_;
  std::string hostName_;
  std::string port_;
};

}  // namespace Common
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
