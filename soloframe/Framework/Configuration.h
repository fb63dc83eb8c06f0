// The configuration that the viewer hands to the server-access module when
// it opens a session, and the settings records taken from it.
//
// The configuration is XML text in the thread's ANSI code page (Latin-1):
//
//   <TVSAConfiguration>
//     <ApplicationVersion>4.3.0.12</ApplicationVersion>
//     <ServerSetting>
//       <ServerUrl>https://pacs.example/</ServerUrl>
//       <ServerName>main</ServerName>
//       <Domain>radiology</Domain>
//       <Encryption>1</Encryption>
//     </ServerSetting>
//     <StudyAuthorityUrl>https://pacs.example/authority</StudyAuthorityUrl>
//     <Options>46</Options>                 (the options text, Options.h)
//     <UserName>jdoe</UserName>
//     <Token>...</Token>
//     <Option34>0</Option34>
//   </TVSAConfiguration>
//
// Every element below the root is optional (an absent text is empty, an
// absent flag false) and appears at most once; a flag is 0, 1, false or
// true; a text element holds text only (no elements). Elements of other
// names are ignored, so a newer viewer's configuration still loads. The
// configuration is refused as a whole when the XML does not parse, the root
// has another name, a known element repeats or holds elements, a flag has
// another value, the options text is refused (Options::Parse), the text holds
// a NUL byte or is longer than kMaxTextLength bytes; the object then keeps
// what it held.
//
// The members are read by the server-access module in this order: the
// application version, the server setting (three texts and the flag; the
// first text is the server URL), the study-authority URL, the options text,
// the user name, the logon token and the flag for option 34.
//
// One thread uses an object at a time.
#pragma once

#include <cstddef>
#include <string>

#include "soloframe/Framework/FrameworkExport.h"

namespace Configuration {

class FRAMEWORK_EXPORT LocationConfiguration {
 public:
  // Where a study transport's server stands; the load balancer tries
  // FILESYSTEM first, then LOCAL, REMOTE and DISTANT.
  enum HostLocation { LOCAL = 0, REMOTE = 1, DISTANT = 2, FILESYSTEM = 3 };
};

}  // namespace Configuration

// The server part of a configuration: the server URL, the server's name,
// the user's domain and whether the session asks for encryption.
struct FRAMEWORK_EXPORT ServerSetting {
  std::string serverUrl;
  std::string serverName;
  std::string domain;
  bool encryption = false;
};

// A study folder: the path of the folder that holds the study.
struct FRAMEWORK_EXPORT FSSetting {
  std::string path;
};

class FRAMEWORK_EXPORT TVSAConfiguration {
 public:
  static constexpr size_t kMaxTextLength = 1024 * 1024;

  // Fills the object from the XML; 0, or -1 when the XML is refused.
  int DeSerialize(const std::string& xml);

  const std::string& GetApplicationVersion() const { return applicationVersion_; }
  const ServerSetting& GetServerSetting() const { return serverSetting_; }
  const std::string& GetStudyAuthorityUrl() const { return studyAuthorityUrl_; }
  const std::string& GetOptions() const { return options_; }
  const std::string& GetUserName() const { return userName_; }
  const std::string& GetToken() const { return token_; }
  bool GetOption34() const { return option34_; }

 private:
  std::string applicationVersion_;
  ServerSetting serverSetting_;
  std::string studyAuthorityUrl_;
  std::string options_;
  std::string userName_;
  std::string token_;
  bool option34_ = false;
};
