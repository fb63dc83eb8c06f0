// The study URL: where a stored study lives, as a short text
//   vqk://host?p=<folder>&t=<module type>&v=<version>&ts=<time stamp>&n=<equivalence>&gs=<0|1>
//          [&suid=<study UID>][&pid=<patient id>][<other parameters>]
// built from values or parsed back, plus the questions asked of all the
// locations of one study: which is the gold location, and whether they fall
// into more than one equivalence group (a merge is needed).
//
// Values are written with '%', '&', '=' and '#' escaped as %25, %26, %3D and
// %23, and those four escapes are decoded when parsing, so a value can never
// add or replace a parameter. Plain values are written unchanged.
#pragma once

#include <ace/SString.h>
#include <ace/Thread_Mutex.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "basekit/BasekitExport.h"

#include "basekit/Base/Times/BDateTime.h"

// Thrown for every failure to build, change or resolve a study URL.
class BASEKIT_EXPORT BadlyFormedUrl : public std::exception {
 public:
  explicit BadlyFormedUrl(const ACE_CString& message) : message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ACE_CString message_;
};

class BASEKIT_EXPORT VqkStudyURL {
 public:
  // Bits of the module that holds a study; composite values are unions.
  enum ModuleType : uint32_t {
    QUORVEL = 1,
    DICOM_PROCESSING = 2,
    ZAREZEDIDI_IMAGE_DISTRIBUTION = 3,  // 1 | 2
    CACHE = 4,
    ARCHIVE = 8,
    CACHE_FILTER = 16,
    ARCHIVE_MIRROR = 32,
    INTEGRATION = 66,  // 64 | 2
    INFRASTRUCTURE = 128,
    SINGLE_SERVER_MARDEX = 270,  // 256 | 8 | 4 | 2
  };

  typedef std::vector<VqkStudyURL> UrlList;
  typedef Calpeno::SmartPtr<UrlList, Calpeno::BasicDelete<UrlList>, ACE_Thread_Mutex> UrlGroup;

  // Parses a complete URL; url() afterwards is the text as given.
  explicit VqkStudyURL(const ACE_CString& url);
  // Parses the parameter text (behind "?") for the host (empty: this
  // machine), then builds the URL text anew.
  VqkStudyURL(const ACE_CString& params, const ACE_CString& host);
  // Builds the URL from values (version "1.2"); an empty host means this
  // machine's fully qualified name.
  VqkStudyURL(const ACE_CString& path, const ACE_CString& host, const ACE_CString& suid,
              const ACE_CString& patientId, uint32_t type, uint64_t equivalenceValue,
              const BDateTime& timestamp, bool goldServerOverride);

  const ACE_CString& url() const { return url_; }
  const ACE_CString& host() const { return host_; }
  const ACE_CString& path() const { return path_; }
  const ACE_CString& suid() const { return suid_; }
  const ACE_CString& version() const { return version_; }
  const ACE_CString& otherParams() const { return otherParams_; }
  const ACE_CString& patientId() const { return patientId_; }
  uint32_t type() const { return type_; }
  uint64_t equivalenceValue() const { return equivalenceValue_; }
  BDateTime timestamp() const { return timestamp_; }
  bool goldServerOverride() const { return goldServerOverride_; }
  ACE_CString GetPath() const { return path_; }
  // The parameter text as it would be generated now.
  ACE_CString allParams() const;
  // The host's first IPv4 address, dotted (a loopback answer replaced by
  // this machine's adapter address, see Platform::HostIPv4Address).
  ACE_CString ipaddress() const;

  // Each setter rebuilds the URL with one value replaced. An empty study UID
  // or patient id leaves the stored one in place.
  void host(const ACE_CString& host);
  void path(const ACE_CString& path);
  void suid(const ACE_CString& suid);
  void patientId(const ACE_CString& patientId);
  void type(uint32_t type);
  void equivalenceValue(uint64_t value);
  void timestamp(const BDateTime& timestamp);

  static void convertModuleTypeToString(uint32_t type, ACE_CString& out);
  // How many URLs share a bit with mask; the first of them is copied to out.
  static unsigned long checkForStudyOnModuleType(VqkStudyURL& out, uint32_t mask, const UrlList& urls);
  // The first archive, else cache filter, else cache, else DICOM processing
  // location; false (out untouched) when there is none.
  static bool selectGoldLocation(VqkStudyURL& out, const UrlList& urls);
  // Groups the URLs by equivalence value (ascending) and appends one group per
  // value; true when groups then holds more than one group.
  static bool detectMergeCondition(const UrlList& urls, std::vector<UrlGroup>& groups);
  // The first URL of each group when a merge is needed; else empty and false.
  static bool detectMergeCondition(UrlList& representatives, const UrlList& urls);

 private:
  void Generate(const ACE_CString& path, const ACE_CString& host, const ACE_CString& suid,
                const ACE_CString& patientId, uint32_t type, uint64_t equivalenceValue,
                const BDateTime& timestamp, bool goldServerOverride);
  void ParseParams(const ACE_CString& params, const ACE_CString& host);

  ACE_CString url_;
  ACE_CString host_;
  ACE_CString path_;
  ACE_CString suid_;
  uint32_t type_ = CACHE;
  uint64_t equivalenceValue_ = 0;
  ACE_CString otherParams_;
  ACE_CString version_;
  BDateTime timestamp_;
  bool goldServerOverride_ = false;
  ACE_CString patientId_;
};
