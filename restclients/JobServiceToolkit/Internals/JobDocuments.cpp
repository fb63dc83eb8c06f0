/*
 * Turns job data into the XML a submission sends and the service's XML answers back into records.
 * Outgoing, elements are appended to a root that joins the document last, just before it is
 * serialised. Incoming, a text is loaded into a DOM, Children indexes one element at a time, and
 * ReadJob or ReadStatus copies the fields it finds; a status nested in a job goes through the same
 * ReadStatus as a status document. Nothing is shared between calls, and a unique_ptr holds each
 * new record until it is filled, so an exception frees it.
 */
#include "restclients/JobServiceToolkit/Internals/JobDocuments.h"

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "basekit/Base/Times/BDateTime.h"
#include "platform/CodePage.h"
#include "xml/MSXml/XmlDocument.h"

namespace Tolvane {
namespace Qen {
namespace JobService {
namespace Toolkit {

namespace {

void AppendElement(XmlDocument& document, XmlNode& root, const char* name, const char* text) {
  XmlNode child = document.CreateNode(name, text);
  root.AppendChild(child);
}

// The service's documents are loaded in the one-byte code page, so that the
// DOM's narrow texts give back exactly the bytes the service sent: its UTF-8
// reaches the records as UTF-8 instead of being narrowed to Latin-1.
bool Load(XmlDocument& document, const Text& text) {
  return document.LoadXml(text.c_str(), Platform::CodePageLatin1);
}

// The document element, whatever comments or processing instructions come
// before it.
XmlNode RootElement(const XmlDocument& document) { return document.SelectNode("/*"); }

// The child elements of one element by name, the first of a name counting:
// what the relative XPath of the name would select, found in one pass over
// the children instead of one XPath evaluation per field.
class Children {
 public:
  // Takes only direct children, so the JobId inside a FailureInfo never mixes with the JobId of
  // the status around it.
  explicit Children(const XmlNode& parent) {
    std::vector<XmlNode> nodes;
    parent.GetChildNodes(nodes);
    named_.reserve(nodes.size());
    for (const XmlNode& node : nodes) named_.emplace_back(node.Name(), node);
  }
  XmlNode Find(const char* name) const {
    for (const auto& entry : named_)
      if (entry.first == name) return entry.second;
    // A node without a handle stands for "no such child"; callers test IsNULL before reading it.
    return XmlNode(std::shared_ptr<XmlDomHandle>());
  }

 private:
  std::vector<std::pair<ACE_CString, XmlNode>> named_;
};

// A missing element leaves the field as it was, while an element that is present but empty
// overwrites it with the empty text.
void ReadText(const Children& from, const char* name, Text& field) {
  XmlNode node = from.Find(name);
  if (!node.IsNULL()) field = node.InnerText();
}

void ReadInt(const Children& from, const char* name, int32_t& field) {
  XmlNode node = from.Find(name);
  if (!node.IsNULL()) field = ReadInt32(node.InnerText().c_str());
}

void ReadStatus(const XmlNode& element, JSJobStatus& status) {
  const Children from(element);
  ReadText(from, "JobId", status.JobId);
  ReadText(from, "JobState", status.JobState);
  ReadText(from, "JobCompletionDateTime", status.JobCompletionDateTime);
  ReadText(from, "JobStartDateTime", status.JobStartDateTime);
  XmlNode percentage = from.Find("PercentageCompletion");
  if (!percentage.IsNULL()) status.PercentageCompletion = ReadFloat(percentage.InnerText().c_str());
  ReadInt(from, "AttemptNumber", status.AttemptNumber);
  ReadInt(from, "CurrentRetryCount", status.CurrentRetryCount);
  ReadInt(from, "CurrentStep", status.CurrentStep);
  ReadText(from, "FailureStatusUri", status.FailureStatusUri);
  ReadText(from, "JobOutputDataUri", status.JobOutputDataUri);
  ReadInt(from, "TechnicalStatusCode", status.TechnicalStatusCode);
  ReadInt(from, "TotalNoOfSteps", status.TotalNoOfSteps);
  XmlNode failure = from.Find("FailureInfo");
  // The nested record is created only when its element exists, so a null FailureInfo means the
  // service sent none. OutputData below, and JobStatus and InputData in ReadJob, follow the same
  // rule.
  if (!failure.IsNULL()) {
    const Children details(failure);
    status.FailureInfo.reset(new JobFailureInfo);
    ReadText(details, "JobId", status.FailureInfo->JobId);
    ReadText(details, "ErrorResolution", status.FailureInfo->ErrorResolution);
    ReadInt(details, "SubErrorCode", status.FailureInfo->SubErrorCode);
  }
  XmlNode output = from.Find("OutputData");
  if (!output.IsNULL()) {
    const Children details(output);
    status.OutputData.reset(new JobOutputData);
    ReadText(details, "JobId", status.OutputData->JobId);
    ReadText(details, "JobSpecificOutputData", status.OutputData->JobSpecificOutputData);
  }
}

void ReadJob(const XmlNode& element, Job& job) {
  const Children from(element);
  ReadText(from, "JobId", job.JobId);
  ReadText(from, "JobName", job.JobName);
  ReadText(from, "JobSpecificInputDataUri", job.JobSpecificInputDataUri);
  ReadText(from, "JobType", job.JobType);
  ReadText(from, "LatestJobStatusUri", job.LatestJobStatusUri);
  ReadText(from, "LocationAffinity", job.LocationAffinity);
  ReadText(from, "JpmAffinity", job.JpmAffinity);
  ReadText(from, "Priority", job.Priority);
  ReadText(from, "ResourceAffinity", job.ResourceAffinity);
  ReadText(from, "SubmitDateTime", job.SubmitDateTime);
  ReadText(from, "UserId", job.UserId);
  XmlNode status = from.Find("JobStatus");
  if (!status.IsNULL()) {
    job.JobStatus.reset(new JSJobStatus);
    ReadStatus(status, *job.JobStatus);
  }
  XmlNode input = from.Find("InputData");
  if (!input.IsNULL()) {
    const Children details(input);
    job.InputData.reset(new JobInputData);
    ReadText(details, "JobId", job.InputData->JobId);
    ReadText(details, "JobSpecificInputData", job.InputData->JobSpecificInputData);
  }
}

}  // namespace

// The number ends at the first character that does not fit: "12abc" gives 12 and "abc" gives 0.
// "3000000000" gives 2147483647, by the test below where long has 64 bits and by strtol's own
// saturation where it has 32.
int32_t ReadInt32(const char* text) {
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

float ReadFloat(const char* text) {
  const double value = std::strtod(text, nullptr);
  // strtod accepts the word "nan", which would pass both range tests below because every
  // comparison with it is false. "1e40" fits a double but not a float and becomes FLT_MAX, as
  // "inf" does.
  if (std::isnan(value)) return 0.0f;
  if (value > static_cast<double>(FLT_MAX)) return FLT_MAX;
  if (value < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
  return static_cast<float>(value);
}

int64_t SecondsFromNow(const Text& localDateTime) {
  const BDateTime when(localDateTime.c_str());
  if (!when.IsValid()) return 0;
  const BTimeSpan span = when - BDateTime::Now();
  // Days are widened to 64 bits before multiplying, and the milliseconds count as the part beyond
  // whole days: 1 day and 7,200,500 ms give 86400 + 7200 = 93600, the half second being dropped.
  return static_cast<int64_t>(span.GetDays()) * 86400 + span.GetMilliSeconds() / 1000;
}

Text BuildJobDataDocument(const JobData& data) {
  XmlDocument document;
  XmlNode root = document.CreateNode("JobData", "");
  // An empty start time leaves its element out, but one that does not parse is still sent, as 0.
  // The value is relative to the moment of this call, so a document built early and sent late
  // shifts the start.
  if (!data.EarliestStartDateTime.empty())
    AppendElement(document, root, "EarliestStartTimeFromNow",
                  std::to_string(SecondsFromNow(data.EarliestStartDateTime)).c_str());
  // Name, priority, type and location are written even when empty; filling in a default priority
  // and checking type and location is left to the caller.
  AppendElement(document, root, "JobName", data.JobName.c_str());
  AppendElement(document, root, "JobPriority", data.Priority.c_str());
  if (!data.JobSpecificInputData.empty())
    AppendElement(document, root, "JobSpecificInputData", data.JobSpecificInputData.c_str());
  AppendElement(document, root, "JobType", data.JobType.c_str());
  if (!data.LatestStartDateTime.empty())
    AppendElement(document, root, "LatestStartTimeFromNow",
                  std::to_string(SecondsFromNow(data.LatestStartDateTime)).c_str());
  AppendElement(document, root, "SubmissionLocation", data.SubmissionLocation.c_str());
  document.AppendChild(root);
  return document.ToString();
}

Job* ParseJobDocument(const Text& text, const Text& version) {
  if (text.empty()) return nullptr;
  std::unique_ptr<Job> job(new Job);
  // Set before loading, so the version survives a text that does not load.
  job->ResourceVersion = version;
  XmlDocument document;
  if (Load(document, text)) ReadJob(RootElement(document), *job);
  return job.release();
}

JSJobStatus* ParseJobStatusDocument(const Text& text) {
  std::unique_ptr<JSJobStatus> status(new JSJobStatus);
  XmlDocument document;
  // Empty and unloadable texts both give a status of defaults; unlike ParseJobDocument, this never
  // returns null.
  if (!text.empty() && Load(document, text)) ReadStatus(RootElement(document), *status);
  return status.release();
}

// False means either that this was the last batch or that the text was empty or did not load; the
// result alone does not tell these apart.
bool ParseJobBatch(const Text& text, std::vector<Job*>& jobs) {
  XmlDocument document;
  if (text.empty() || !Load(document, text)) return false;
  std::vector<XmlNode> nodes;
  document.SelectNodes("//CurrentBatch/Job", nodes);
  // With the room reserved, push_back cannot throw after release() has given up ownership, so no
  // job leaks. If reading a later job throws, those already appended stay in the list for the
  // caller to delete.
  jobs.reserve(jobs.size() + nodes.size());
  for (const XmlNode& node : nodes) {
    std::unique_ptr<Job> job(new Job);
    ReadJob(node, *job);
    jobs.push_back(job.release());
  }
  std::string more = document.SelectNode("//IsMoreRecordAvailable").InnerText().c_str();
  // The cast to unsigned char is required: toupper is undefined for negative values, which bytes
  // above 127 have where char is signed.
  for (char& c : more) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return more == "TRUE";
}

}  // namespace Toolkit
}  // namespace JobService
}  // namespace Qen
}  // namespace Tolvane
