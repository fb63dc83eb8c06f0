// A query batch of 5,000 jobs read by ParseJobBatch (in process: load, the
// XPath selection, every field of every job, the jobs deleted after), beside
// `xmllint --xpath '//CurrentBatch/Job'` over the same text as a whole
// program (its time includes its start-up and the printing of the selected
// nodes, output discarded). Target: ours within twice xmllint's time.
//
// Rounds take turns (ours, then xmllint) and medians are printed with the
// load average, so figures from a busy machine say so.
//   bench_jobservice_batch [rounds]     (default 9)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "restclients/JobServiceToolkit/Internals/JobDocuments.h"

using namespace Tolvane::Qen::JobService::Toolkit;

namespace {

std::string BatchText(int jobs) {
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<JobBatchInfo><CurrentBatch>";
  for (int i = 0; i < jobs; ++i) {
    const std::string id = "job-" + std::to_string(i);
    text += "<Job><JobId>" + id + "</JobId><JobName>Archive study 1.2.840.113619." + std::to_string(i) +
            "</JobName><JobType>Archive</JobType><SubmitDateTime>2010-05-11T09:00:00z</SubmitDateTime>"
            "<Priority>Normal</Priority><LocationAffinity>site-a</LocationAffinity>"
            "<ResourceAffinity>pool-1</ResourceAffinity><JpmAffinity>jpm-2</JpmAffinity>"
            "<JobSpecificInputDataUri>http://jobs/" + id + "/input</JobSpecificInputDataUri>"
            "<LatestJobStatusUri>http://jobs/" + id + "/status</LatestJobStatusUri><UserId>user7</UserId>"
            "<JobStatus><JobId>" + id + "</JobId><JobState>RUNNING</JobState>"
            "<PercentageCompletion>42.5</PercentageCompletion><CurrentStep>3</CurrentStep>"
            "<TotalNoOfSteps>7</TotalNoOfSteps></JobStatus></Job>";
  }
  text += "</CurrentBatch><IsMoreRecordAvailable>true</IsMoreRecordAvailable></JobBatchInfo>";
  return text;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string text = BatchText(5000);
  char path[] = "/tmp/bench_jobservice_batch-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  std::ofstream(path, std::ios::binary) << text;

  Platform::ProcessSpec xmllint;
  xmllint.argv = {"xmllint", "--xpath", "//CurrentBatch/Job", path};
  xmllint.output = Platform::ProcessSpec::Output::Discard;
  xmllint.timeoutMs = 60000;

  const Text batch(text.c_str());
  std::vector<double> ours, theirs;
  size_t read = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    std::vector<Job*> jobs;
    ParseJobBatch(batch, jobs);
    read = jobs.size();
    for (Job* job : jobs) delete job;
    ours.push_back(Seconds(start));

    start = std::chrono::steady_clock::now();
    const Platform::ProcessResult result = Platform::RunProgram(xmllint);
    theirs.push_back(Seconds(start));
    if (!result.Succeeded()) {
      std::fprintf(stderr, "xmllint failed or is missing\n");
      unlink(path);
      return 1;
    }
  }
  unlink(path);

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  const double a = Median(ours) * 1000, b = Median(theirs) * 1000;
  std::printf("batch of 5000 jobs, %zu bytes, %d rounds, load average %.2f %.2f %.2f\n", text.size(), rounds,
              load[0], load[1], load[2]);
  std::printf("ParseJobBatch          %8.2f ms (median), %zu jobs read\n", a, read);
  std::printf("xmllint --xpath        %8.2f ms (median, whole program)\n", b);
  std::printf("ours / xmllint         %8.2f (target: at most 2)\n", a / b);
  return read == 5000 ? 0 : 1;
}
