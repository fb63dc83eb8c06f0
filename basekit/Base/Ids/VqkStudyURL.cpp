#include "basekit/Base/Ids/VqkStudyURL.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "basekit/Base/Crash/StackUtils.h"
#include "basekit/OS/OSNetwork.h"
#include "platform/NetworkAdapters.h"

namespace {

const char kScheme[] = "vqk://";
const char kDefaultVersion[] = "1.2";

void LowerCaseInPlace(ACE_CString& text) {
  for (size_t i = 0; i < text.length(); ++i) {
    // tolower needs a value in the unsigned char range; a negative char from a non-ASCII byte
    // would be undefined behaviour.
    text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
}

// Escapes the characters that would end or split a parameter.
ACE_CString EscapeValue(const ACE_CString& value) {
  ACE_CString out;
  for (size_t i = 0; i < value.length(); ++i) {
    switch (value[i]) {
      // The percent sign must be escaped too, or a value that already contains the text %26 would
      // come back as an ampersand. It is written as %2526, which UnescapeValue turns into %26 in
      // its single pass.
      case '%': out += "%25"; break;
      case '&': out += "%26"; break;
      case '=': out += "%3D"; break;
      case '#': out += "%23"; break;
      default: out += value[i];
    }
  }
  return out;
}

// Decodes exactly the four escapes EscapeValue writes; anything else stays.
ACE_CString UnescapeValue(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // An escape needs two characters after the percent sign, so one cut off at the end is copied
    // as it stands.
    if (value[i] == '%' && i + 2 < value.size()) {
      const std::string code = value.substr(i + 1, 2);
      char decoded = 0;
      if (code == "25") decoded = '%';
      else if (code == "26") decoded = '&';
      else if (::strcasecmp(code.c_str(), "3D") == 0) decoded = '=';
      else if (code == "23") decoded = '#';
      if (decoded != 0) {
        out += decoded;
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return ACE_CString(out.c_str(), out.size());
}

// This machine's fully qualified name, lower-cased, for a URL without host.
ACE_CString HostOrThisMachine(const ACE_CString& host) {
  ACE_CString out = host;
  if (out.empty() && Calpeno::GetHostName(out, true) != 0) throw BadlyFormedUrl("unable to determine hostname!");
  LowerCaseInPlace(out);
  return out;
}

// Leading decimal digits as a 32-bit value; 0 when there are none.
uint32_t ReadType(const std::string& text) {
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  // Clamping comes before narrowing, so a number too large saturates instead of wrapping:
  // 3000000000 becomes 2147483647, while -1 becomes 0xFFFFFFFF. allParams writes the type as
  // signed, so each 32-bit value reads back unchanged.
  value = std::max<long long>(INT32_MIN, std::min<long long>(INT32_MAX, value));
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

}  // namespace

VqkStudyURL::VqkStudyURL(const ACE_CString& url) : version_(kDefaultVersion) {
  const std::string text(url.c_str(), url.length());
  if (text.size() < 6 || ::strncasecmp(text.c_str(), kScheme, 6) != 0) {
    throw BadlyFormedUrl("Not a vqk URL specification");
  }
  const size_t question = text.find('?', 6);
  if (question == std::string::npos) throw BadlyFormedUrl("Missing parameters in vqk URL specification");
  const std::string hostPart = text.substr(6, question - 6);
  if (hostPart.find('/') != std::string::npos) {
    throw BadlyFormedUrl("Direct pathname found in vqk URL specification");
  }
  if (hostPart.find(':') != std::string::npos) throw BadlyFormedUrl("Port number specification found in vqk URL");
  const std::string params = text.substr(question + 1);
  ParseParams(ACE_CString(params.c_str(), params.size()), ACE_CString(hostPart.c_str(), hostPart.size()));
  // Taken from the caller's text, so letter case, parameter order and omitted parameters stay as
  // given in url(), although host_ is already lower-cased.
  url_ = url;
}

VqkStudyURL::VqkStudyURL(const ACE_CString& params, const ACE_CString& host) : version_(kDefaultVersion) {
  ParseParams(params, host);
  Generate(path_, host, suid_, patientId_, type_, equivalenceValue_, timestamp_, goldServerOverride_);
}

VqkStudyURL::VqkStudyURL(const ACE_CString& path, const ACE_CString& host, const ACE_CString& suid,
                         const ACE_CString& patientId, uint32_t type, uint64_t equivalenceValue,
                         const BDateTime& timestamp, bool goldServerOverride)
    : version_(kDefaultVersion) {
  Generate(path, host, suid, patientId, type, equivalenceValue, timestamp, goldServerOverride);
}

// Splits at ampersands, then at the first equals sign of each item, so later equals signs belong
// to the value. Keys ignore case, and when a key or its alias is repeated the last one wins:
// p=/a&path=/b gives /b. Decoding must wait until after the split, because a decoded ampersand
// would be taken for a separator.
void VqkStudyURL::ParseParams(const ACE_CString& params, const ACE_CString& host) {
  const std::string text(params.c_str(), params.length());
  std::string path, suid, version, type, timestamp, equivalence, gold, patientId;
  bool versionGiven = false;
  std::string other;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('&', start);
    const std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t equals = item.find('=');
    const std::string key = item.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : item.substr(equals + 1);
    const char* k = key.c_str();
    if (::strcasecmp(k, "path") == 0 || ::strcasecmp(k, "p") == 0) {
      path = value;
    } else if (::strcasecmp(k, "suid") == 0 || ::strcasecmp(k, "s") == 0) {
      suid = value;
    } else if (::strcasecmp(k, "version") == 0 || ::strcasecmp(k, "v") == 0) {
      version = value;
      versionGiven = true;
    } else if (::strcasecmp(k, "t") == 0) {
      type = value;
    } else if (::strcasecmp(k, "ts") == 0) {
      timestamp = value;
    } else if (::strcasecmp(k, "n") == 0) {
      equivalence = value;
    } else if (::strcasecmp(k, "gs") == 0) {
      gold = value;
    } else if (::strcasecmp(k, "pid") == 0) {
      patientId = value;
    } else {
      // Unknown parameters stay undecoded because allParams appends them without escaping. Each
      // brings its own leading ampersand, and an item without an equals sign gains one: x becomes
      // &x=.
      other += "&" + key + "=" + value;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (path.empty()) throw BadlyFormedUrl("Missing path specification");

  host_ = HostOrThisMachine(host);
  path_ = UnescapeValue(path);
  suid_ = UnescapeValue(suid);
  patientId_ = UnescapeValue(patientId);
  otherParams_ = ACE_CString(other.c_str(), other.size());
  if (versionGiven) version_ = UnescapeValue(version);
  if (!type.empty()) type_ = ReadType(type);
  // Read unsigned so that every value written (unsigned 64-bit) reads back;
  // a negative text wraps as a signed one would.
  if (!equivalence.empty()) equivalenceValue_ = std::strtoull(equivalence.c_str(), nullptr, 10);
  // Without a time stamp the moment of parsing is used, so parsing the same text twice can give
  // different values.
  timestamp_ = timestamp.empty() ? BDateTime::Now() : BDateTime(ACE_CString(timestamp.c_str()));
  // A non-zero number sets the flag; a word such as true reads as 0.
  if (!gold.empty()) goldServerOverride_ = std::strtol(gold.c_str(), nullptr, 10) != 0;

  // Version 1.0 paths are reduced by extractStackPath. Marking the result 1.1 keeps that from
  // happening again when the rebuilt URL is parsed.
  if (::strcasecmp(version_.c_str(), "1.0") == 0) {
    path_ = StackUtils::extractStackPath(path_);
    version_ = "1.1";
  }
}

// The arguments may refer to this object's own fields, as the setters pass them, so no field may
// be cleared before its argument is read. An empty path throws before path_ and the fields after
// it change.
void VqkStudyURL::Generate(const ACE_CString& path, const ACE_CString& host, const ACE_CString& suid,
                           const ACE_CString& patientId, uint32_t type, uint64_t equivalenceValue,
                           const BDateTime& timestamp, bool goldServerOverride) {
  host_ = HostOrThisMachine(host);
  if (path.empty()) throw BadlyFormedUrl("invalid path specification!");
  path_ = path;
  if (!suid.empty()) suid_ = suid;
  if (!patientId.empty()) patientId_ = patientId;
  type_ = type;
  equivalenceValue_ = equivalenceValue;
  timestamp_ = timestamp;
  goldServerOverride_ = goldServerOverride;
  // allParams reads the members, so it must run after the last assignment.
  const ACE_CString params = allParams();
  url_ = ACE_CString(kScheme) + host_ + "?" + params;
}

ACE_CString VqkStudyURL::allParams() const {
  if (path_.empty()) throw BadlyFormedUrl("invalid path specification!");
  char number[32];
  char stamp[64];
  timestamp_.ToString(stamp, sizeof stamp);
  ACE_CString out("p=");
  out += EscapeValue(path_);
  std::snprintf(number, sizeof number, "%d", static_cast<int32_t>(type_));
  out += "&t=";
  out += number;
  out += "&v=";
  out += EscapeValue(version_);
  out += "&ts=";
  out += stamp;
  std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(equivalenceValue_));
  out += "&n=";
  out += number;
  out += goldServerOverride_ ? "&gs=1" : "&gs=0";
  if (!suid_.empty()) {
    out += "&suid=";
    out += EscapeValue(suid_);
  }
  if (!patientId_.empty()) {
    out += "&pid=";
    out += EscapeValue(patientId_);
  }
  out += otherParams_;
  return out;
}

ACE_CString VqkStudyURL::ipaddress() const {
  // An empty host would name this machine: it resolves to nothing here.
  const std::string address = host_.empty() ? std::string() : Platform::HostIPv4Address(host_.c_str());
  if (address.empty()) throw BadlyFormedUrl("unable to resolve ipaddress for given hostname!");
  return ACE_CString(address.c_str());
}

void VqkStudyURL::host(const ACE_CString& host) {
  Generate(path_, host, suid_, patientId_, type_, equivalenceValue_, timestamp_, goldServerOverride_);
}

void VqkStudyURL::path(const ACE_CString& path) {
  Generate(path, host_, suid_, patientId_, type_, equivalenceValue_, timestamp_, goldServerOverride_);
}

void VqkStudyURL::suid(const ACE_CString& suid) {
  Generate(path_, host_, suid, patientId_, type_, equivalenceValue_, timestamp_, goldServerOverride_);
}

void VqkStudyURL::patientId(const ACE_CString& patientId) {
  Generate(path_, host_, suid_, patientId, type_, equivalenceValue_, timestamp_, goldServerOverride_);
}

void VqkStudyURL::type(uint32_t type) {
  Generate(path_, host_, suid_, patientId_, type, equivalenceValue_, timestamp_, goldServerOverride_);
}

void VqkStudyURL::equivalenceValue(uint64_t value) {
  Generate(path_, host_, suid_, patientId_, type_, value, timestamp_, goldServerOverride_);
}

void VqkStudyURL::timestamp(const BDateTime& timestamp) {
  Generate(path_, host_, suid_, patientId_, type_, equivalenceValue_, timestamp, goldServerOverride_);
}

// Compares whole values, not bits: a union without a name here, such as 12 for CACHE with ARCHIVE,
// gives UNSET.
void VqkStudyURL::convertModuleTypeToString(uint32_t type, ACE_CString& out) {
  switch (type) {
    case QUORVEL: out = "QUORVEL"; break;
    case DICOM_PROCESSING: out = "DICOM_PROCESSING"; break;
    case ZAREZEDIDI_IMAGE_DISTRIBUTION: out = "ZAREZEDIDI_IMAGE_DISTRIBUTION"; break;
    case CACHE: out = "CACHE"; break;
    case ARCHIVE: out = "ARCHIVE"; break;
    case CACHE_FILTER: out = "CACHE_FILTER"; break;
    case ARCHIVE_MIRROR: out = "ARCHIVE_MIRROR"; break;
    case INTEGRATION: out = "INTEGRATION"; break;
    case INFRASTRUCTURE: out = "INFRASTRUCTURE"; break;
    case SINGLE_SERVER_MARDEX: out = "SINGLE_SERVER_MARDEX"; break;
    default: out = "UNSET";
  }
}

unsigned long VqkStudyURL::checkForStudyOnModuleType(VqkStudyURL& out, uint32_t mask, const UrlList& urls) {
  unsigned long count = 0;
  for (const VqkStudyURL& url : urls) {
    // One shared bit is enough: type 270 contains 8, so it counts for the ARCHIVE mask, while
    // ARCHIVE_MIRROR (32) does not.
    if ((url.type_ & mask) == 0) continue;
    if (count == 0) out = url;
    ++count;
  }
  return count;
}

bool VqkStudyURL::selectGoldLocation(VqkStudyURL& out, const UrlList& urls) {
  // The order of the masks is the priority. INTEGRATION (66) qualifies in the last pass through
  // its bit 2; a location with just QUORVEL, ARCHIVE_MIRROR or INFRASTRUCTURE is not chosen.
  for (uint32_t mask : {ARCHIVE, CACHE_FILTER, CACHE, DICOM_PROCESSING}) {
    if (checkForStudyOnModuleType(out, mask, urls) > 0) return true;
  }
  return false;
}

// Sorts a copy so that equal values become neighbours, then opens a group at each change: 7, 3, 7
// becomes the groups 3 and 7, 7, and the result is true. groups is not cleared and the result
// counts what it already held, so pass an empty vector. Fewer than two URLs return false without
// adding a group.
bool VqkStudyURL::detectMergeCondition(const UrlList& urls, std::vector<UrlGroup>& groups) {
  if (urls.size() < 2) return false;
  UrlList sorted(urls);
  std::sort(sorted.begin(), sorted.end(), [](const VqkStudyURL& a, const VqkStudyURL& b) {
    return a.equivalenceValue_ < b.equivalenceValue_;
  });
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Testing i == 0 first guards the access to sorted[i - 1] and makes sure groups.back() is a
    // group from this call.
    if (i == 0 || sorted[i].equivalenceValue_ != sorted[i - 1].equivalenceValue_) {
      groups.push_back(UrlGroup(new UrlList));
    }
    groups.back()->push_back(sorted[i]);
  }
  return groups.size() > 1;
}

bool VqkStudyURL::detectMergeCondition(UrlList& representatives, const UrlList& urls) {
  representatives.clear();
  std::vector<UrlGroup> groups;
  if (!detectMergeCondition(urls, groups)) return false;
  // Each group received a URL right after it was created, so front() is valid. std::sort does not
  // keep the order of equal values, so which URL leads a group is unspecified.
  for (const UrlGroup& group : groups) representatives.push_back(group->front());
  return true;
}
