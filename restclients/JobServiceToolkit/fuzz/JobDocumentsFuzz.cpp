// Fuzz target of the job service's document readers: the first byte picks
// the reader (job, job status or query batch), the rest is the document.
// Invariants: no crash or undefined behaviour; a non-empty text always gives
// a job carrying the version it was given; a status is always given; a batch
// appends only jobs, never touches what the list held, and an empty text
// appends nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "restclients/JobServiceToolkit/Internals/JobDocuments.h"

using namespace Tolvane::Qen::JobService::Toolkit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The readers take zero-terminated text, as the streamer hands it on.
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Text text(bytes.c_str());
  switch (data[0] % 3) {
    case 0: {
      std::unique_ptr<Job> job(ParseJobDocument(text, "\"v\""));
      if (text.empty() != !job) std::abort();
      if (job && job->ResourceVersion != Text("\"v\"")) std::abort();
      break;
    }
    case 1: {
      std::unique_ptr<JSJobStatus> status(ParseJobStatusDocument(text));
      if (!status) std::abort();
      break;
    }
    default: {
      Job* kept = new Job;
      std::vector<Job*> jobs{kept};
      ParseJobBatch(text, jobs);
      if (jobs.empty() || jobs[0] != kept) std::abort();
      if (text.empty() && jobs.size() != 1) std::abort();
      for (Job* job : jobs) {
        if (!job) std::abort();
        if (!job->ResourceVersion.empty()) std::abort();
        delete job;
      }
      break;
    }
  }
  return 0;
}
