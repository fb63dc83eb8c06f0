// The ingest path of every received image: DICOM files into study documents,
// beside DCMTK's dcm2xml writing the same files as XML.
//
// The set is every file of python3-pydicom's samples that both contenders
// read. Each round runs, in turns (the first contender alternating):
//   ours, one process   this program started again to convert the whole set
//                       with ConvertDcmFileToStudy, start-up included;
//   ours, in process    the same conversions inside this process;
//   dcm2xml             one dcm2xml run per file (it takes one file per run),
//                       its XML discarded.
// Medians over the rounds are printed as files per second, with the ratio
// ours/dcm2xml (above 1: we are faster). dcm2xml reads and writes every
// attribute, pixel data as well; ours stops before the pixel data.
//
//   bench_study_conversion [rounds]
#include <ace/Log_Msg.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

#include "dicomkit/dicomkit.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/testing/Samples.h"
#include "vexelon/StudyDoc/XmlStudy.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point started) { return std::chrono::duration<double>(Clock::now() - started).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::vector<std::string> SampleFiles() {
  std::vector<std::string> files;
  const std::string folder = TestSupport::PydicomSamples();
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dcm") == 0) files.push_back(folder + "/" + name);
    }
    closedir(dir);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Converts every file; the number converted.
int ConvertAll(const std::vector<std::string>& files, int application) {
  int converted = 0;
  for (const std::string& file : files) {
    StudyDoc::XmlStudy study;
    if (dicomkit::ConvertDcmFileToStudy(file.c_str(), application, study) == 0) ++converted;
  }
  return converted;
}

int Application() {
  dicomkit* library = dicomkit::instance();
  return library ? library->RegisterAETitle("BENCH", false) : -1;
}

Platform::ProcessResult Run(const std::vector<std::string>& argv) {
  Platform::ProcessSpec spec;
  spec.argv = argv;
  spec.output = Platform::ProcessSpec::Output::Discard;
  spec.timeoutMs = 120000;
  return Platform::RunProgram(spec);
}

bool Dcm2xml(const std::string& file) { return Run({"dcm2xml", "-q", file}).Succeeded(); }

}  // namespace

int main(int argc, char** argv) {
  ACE_Log_Msg::instance()->priority_mask(LM_CRITICAL | LM_ALERT | LM_EMERGENCY, ACE_Log_Msg::PROCESS);
  if (argc > 1 && std::string(argv[1]) == "--convert") {
    // The child role: convert the files named after the option.
    const std::vector<std::string> files(argv + 2, argv + argc);
    const int converted = ConvertAll(files, Application());
    dicomkit::Release();
    return converted == static_cast<int>(files.size()) ? 0 : 1;
  }
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  const int application = Application();

  // The files both contenders read.
  std::vector<std::string> set;
  for (const std::string& file : SampleFiles()) {
    StudyDoc::XmlStudy study;
    const bool ours = dicomkit::ConvertDcmFileToStudy(file.c_str(), application, study) == 0;
    const bool theirs = Dcm2xml(file);
    if (ours && theirs)
      set.push_back(file);
    else
      printf("left out (%s%s): %s\n", ours ? "" : "ours refuses ", theirs ? "" : "dcm2xml refuses", file.c_str());
  }
  std::vector<std::string> child = {Platform::ExecutablePath(), "--convert"};
  child.insert(child.end(), set.begin(), set.end());

  enum { PROCESS, IN_PROCESS, DCM2XML, CONTENDERS };
  const char* names[CONTENDERS] = {"ours, one process", "ours, in process", "dcm2xml, a run per file"};
  std::vector<double> seconds[CONTENDERS];
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < CONTENDERS; ++turn) {
      const int contender = (turn + round) % CONTENDERS;
      const auto started = Clock::now();
      bool whole = true;
      switch (contender) {
        case PROCESS:
          whole = Run(child).Succeeded();
          break;
        case IN_PROCESS:
          whole = ConvertAll(set, application) == static_cast<int>(set.size());
          break;
        case DCM2XML:
          for (const std::string& file : set) whole = Dcm2xml(file) && whole;
          break;
      }
      seconds[contender].push_back(Since(started));
      if (!whole) printf("round %d: %s did not convert every file\n", round, names[contender]);
    }
  }
  double load[3] = {};
  getloadavg(load, 3);
  printf("%zu files of %s, %d rounds, load average %.1f %.1f %.1f\n", set.size(),
         TestSupport::PydicomSamples().c_str(), rounds, load[0], load[1], load[2]);
  const double peer = set.size() / Median(seconds[DCM2XML]);
  for (int contender = 0; contender < CONTENDERS; ++contender) {
    const double rate = set.size() / Median(seconds[contender]);
    printf("  %-26s %9.1f files/s   ours/dcm2xml %6.2f\n", names[contender], rate, rate / peer);
  }
  dicomkit::Release();
  return 0;
}
