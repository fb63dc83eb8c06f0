/*
 * Renders job search, expansion and deletion settings as URI query text. A search collects its
 * pairs in a sorted map, so the order of the calls that fill it has no effect on the text; a
 * deletion appends to its text directly, in a fixed order. Values the caller sets as text go
 * through PercentEncode, except period ends, which ToUtcQueryText parses and writes anew.
 */
#include "restclients/JobServiceToolkit/QueryCriteria.h"

#include <cstdio>
#include <map>
#include <string>

#include "basekit/Base/Text/PercentEncoding.h"
#include "basekit/Base/Times/BDateTime.h"
#include "platform/Log.h"

namespace Tolvane {
namespace Qen {
namespace JobService {
namespace Toolkit {

namespace {

void AddPart(Text& to, const char* part) {
  if (!to.empty()) to += ",";
  to += part;
}

// Both ends of a period in UTC, or neither.
void AddPeriod(std::map<std::string, std::string>& pairs, const char* fromKey, const Text& from,
               const char* toKey, const Text& to) {
  if (from.empty() || to.empty()) return;
  Text fromUtc, toUtc;
  // Both ends are converted into locals before either is stored, so a bad second end cannot leave
  // half a period in the query.
  if (!ToUtcQueryText(from, fromUtc) || !ToUtcQueryText(to, toUtc)) {
    Platform::LogAt(__FILE__, __LINE__, LM_WARNING,
                    "QueryCriterion::GetQueryString: the period %C/%C is left out: an end is not a date-time\n",
                    fromKey, toKey);
    return;
  }
  pairs[fromKey] = fromUtc.c_str();
  pairs[toKey] = toUtc.c_str();
}

}  // namespace

Text PercentEncode(const Text& value) {
  const std::string encoded = Calpeno::PercentEncode(std::string(value.c_str(), value.length()));
  return Text(encoded.data(), encoded.size());
}

bool ToUtcQueryText(const Text& localDateTime, Text& utc) {
  const BDateTime local(localDateTime.c_str());
  if (!local.IsValid()) return false;
  const BDateTime converted = local.ToUTC();
  if (!converted.IsValid()) return false;
  // A four-digit year gives 20 characters, as in 2010-05-11T09:00:00z, so the buffer has room to
  // spare.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dz", converted.GetDate().GetYear(),
                converted.GetDate().GetMonth(), converted.GetDate().GetDay(), converted.GetTime().GetHour(),
                converted.GetTime().GetMinute(), converted.GetTime().GetSecond());
  utc = buffer;
  return true;
}

Text ExpandOption::GetQueryString() const {
  Text text;
  if (expandJobInput_) AddPart(text, "input");
  if (expandJobStatus_) AddPart(text, "jobstatus");
  if (expandJobFailureInfo_) AddPart(text, "jobstatus/failure");
  if (expandJobOutput_) AddPart(text, "jobstatus/output");
  return text;
}

Text QueryCriterion::GetQueryString() const {
  // std::string's ordering is the byte order the keys go out in.
  std::map<std::string, std::string> pairs;
  auto add = [&pairs](const char* key, const Text& value) {
    if (!value.empty()) pairs[key] = PercentEncode(value).c_str();
  };
  add("jobpriority", priority_);
  add("jobtype", jobType_);
  add("jobstate", jobState_);
  add("userid", userId_);
  add("submissionlocation", submissionLocation_);
  // Only -1 means unset, so a start index of 0 is sent.
  if (startIndex_ != -1) pairs["startindex"] = std::to_string(startIndex_);
  add("resourceaffinity", resourceAffinity_);
  // Zero or a negative limit drops the key; an untouched criterion sends maxresult=100.
  if (maxResult_ > 0) pairs["maxresult"] = std::to_string(maxResult_);
  AddPeriod(pairs, "submitperiodfrom", submitPeriodFrom_, "submitperiodto", submitPeriodTo_);
  AddPeriod(pairs, "completedperiodfrom", completedPeriodFrom_, "completedperiodto", completedPeriodTo_);
  add("jslocation", jsLocation_);
  add("jpmidentity", jpmIdentity_);
  if (getInternalJob_) pairs["getinternaljob"] = "true";
  // The direction counts only together with a column: column JobId and the default direction give
  // orderby=JobId:ASC.
  if (!columnName_.empty())
    pairs["orderby"] = std::string(PercentEncode(columnName_).c_str()) + ":" + PercentEncode(orderBy_).c_str();
  // The capital N sorts before lower-case letters, so this pair goes out ahead of jobpriority,
  // jobstate and jobtype.
  add("jobName", jobName_);
  const Text expand = expand_.GetQueryString();
  if (!expand.empty()) pairs["$expand"] = expand.c_str();

  std::string query;
  for (const auto& pair : pairs) {
    if (!query.empty()) query += '&';
    query += pair.first;
    query += '=';
    query += pair.second;
  }
  return Text(query.data(), query.size());
}

// With neither state nor type set, the query holds the flag alone, for example
// deleteinternaljob=false.
Text DeleteCriterion::GetQueryString() const {
  Text query;
  if (!jobState_.empty()) {
    query += "jobstate=";
    query += PercentEncode(jobState_);
  }
  if (!jobType_.empty()) {
    if (!query.empty()) query += "&";
    query += "jobtype=";
    query += PercentEncode(jobType_);
  }
  if (!query.empty()) query += "&";
  query += deleteInternalJob_ ? "deleteinternaljob=true" : "deleteinternaljob=false";
  return query;
}

}  // namespace Toolkit
}  // namespace JobService
}  // namespace Qen
}  // namespace Tolvane
