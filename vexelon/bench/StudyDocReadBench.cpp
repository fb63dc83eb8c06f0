// Reading study documents, beside parsers that read the same text.
//
// 1. A 5,000-image study document (14 values per image, about 3.2 MB of XML)
//    read by whole processes of their own: ours (vexelon_study_doc_probe:
//    StudyBuilder into an XmlStudy), a small libxml2 SAX program that keeps
//    the same images, tags and values in plain maps
//    (libxml2_study_doc_probe), and bare Xerces and libxml2 SAX passes
//    that keep nothing (for scale; xerces_study_doc_probe and
//    libxml2_study_doc_probe --bare). Each program links only what it reads
//    with: ours links the libraries a viewer links, so its first read loads
//    the XML parser module and the parser behind it, as a viewer's does.
//    Each round runs every contender twice, the order turning from round
//    to round: once reading the document once (the whole
//    process's wall and processor time, and its first read, which pays for
//    whatever a process loads on first use) and once reading it three times
//    (the last read: a later read of a process). The model and the libxml2
//    program print a check sum of what they read; the bench stops when the
//    two differ. Medians of the rounds, and the ratio ours/peer.
// 2. Study trees (StudySORBuilder): the amplifying document (a 3,000-tag
//    template and 12,000 images that change one tag each; the size is
//    printed) and 11,000 images in one series,
//    each read in a child process of its own: time and the child's peak
//    resident memory (getrusage of the child).
//
// Usage: bench_study_doc_read [rounds]   (default 7)
//        bench_study_doc_read --document FILE   (writes the 5,000-image document, for a profiler:
//                                                vexelon_study_doc_probe model FILE N)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "basekit/iostreams/InputMemStream.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/StudySOR/StudySOR.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A study of `series` series whose images differ from their template as a
// store writes them: UID, number, position, a few per-image values.
std::string StudyDocument(int images, int series) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CalpenoStudyDocument version=\"1.2\"><study>"
                     "<element tag=\"0020000d\" val=\"1.2.826.0.1.3680043.8.498.7\"></element>"
                     "<element tag=\"00100010\" val=\"Doe^Jane\"></element>"
                     "<element tag=\"00100020\" val=\"PID-4711\"></element>";
  for (int s = 0; s < series; ++s) {
    const std::string uid = "1.2.826.0.1.3680043.8.498.7." + std::to_string(s + 1);
    text += "<series name=\"" + uid + "\"><element tag=\"0020000e\" val=\"" + uid + "\"></element>"
            "<element tag=\"00080060\" val=\"CT\"></element><template>"
            "<element tag=\"00280010\" val=\"512\"></element><element tag=\"00280011\" val=\"512\"></element>"
            "<element tag=\"00280100\" val=\"16\"></element><element tag=\"00280030\" nbE=\"2\" val1=\"0.7\" "
            "val2=\"0.7\"></element><element tag=\"00180050\" val=\"1.25\"></element></template></series>";
  }
  for (int i = 0; i < images; ++i) {
    const std::string seriesUid = "1.2.826.0.1.3680043.8.498.7." + std::to_string(i % series + 1);
    const std::string n = std::to_string(i);
    text += "<idelta parent=\"" + seriesUid + "\"><diff op=\"*\" tag=\"00080018\" val=\"" + seriesUid + ".1." + n +
            "\"></diff><diff op=\"+\" tag=\"00200013\" val=\"" + n + "\"></diff>"
            "<diff op=\"+\" tag=\"00200032\" nbE=\"3\" val1=\"-125.0\" val2=\"-130.5\" val3=\"" + std::to_string(i * 1.25) +
            "\"></diff><diff op=\"+\" tag=\"00201041\" val=\"" + std::to_string(i * 1.25) + "\"></diff>"
            "<diff op=\"+\" tag=\"00281050\" val=\"40\"></diff><diff op=\"+\" tag=\"00281051\" val=\"400\"></diff>"
            "<diff op=\"+\" tag=\"00080008\" nbE=\"3\" val1=\"ORIGINAL\" val2=\"PRIMARY\" val3=\"AXIAL\"></diff>"
            "<diff op=\"+\" tag=\"00200012\" val=\"" + std::to_string(i / 500 + 1) + "\"></diff>"
            "<diff op=\"+\" tag=\"00080032\" val=\"0930" + std::to_string(10 + i % 50) + "\"></diff>"
            "<diff op=\"+\" tag=\"00080033\" val=\"0931" + std::to_string(10 + i % 50) + "\"></diff>"
            "</idelta>\n";
  }
  return text + "</study></CalpenoStudyDocument>\n";
}

// The amplifying study tree document: one series over a large template.
std::string AmplifyingDocument(int templateTags, int images, int series) {
  std::string text = "<CalpenoStudyDocument version=\"1.2\"><study>";
  for (int s = 1; s <= series; ++s) {
    text += "<series name=\"1.9." + std::to_string(s) + "\"><template>";
    char element[80];
    for (int tag = 0; tag < templateTags; ++tag) {
      std::snprintf(element, sizeof element, "<element tag=\"0019%04x\" val=\"%d\"/>", tag, tag);
      text += element;
    }
    text += "</template></series>";
  }
  for (int i = 0; i < images; ++i)
    text += "<idelta parent=\"1.9." + std::to_string(i % series + 1) + "\"><diff op=\"*\" tag=\"00080018\" val=\"" +
            std::to_string(i) + "\"/></idelta>";
  return text + "</study></CalpenoStudyDocument>";
}

// Child role: reads one study tree document, prints "seconds peakKiB images".
int ReadTreeChild(const std::string& which) {
  const std::string text =
      which == "amplifying" ? AmplifyingDocument(3000, 12000, 1) : AmplifyingDocument(5, 11000, 1);
  const Clock::time_point start = Clock::now();
  StudySOR tree;
  InputMemStream in(text.data(), static_cast<unsigned long>(text.size()));
  StudyDoc::buildStudySOR(tree, in);
  const double seconds = Seconds(start);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.4f %ld %d %zu\n", seconds, usage.ru_maxrss, tree.getNumOfImages(), text.size());
  return 0;
}

// A contender: a whole program reading the document, and whether it prints
// a check sum of what it read.
struct Contender {
  const char* name;
  std::vector<std::string> command;  // the reads count follows
  bool digest;
};

struct Run {
  double wall = -1;       // the whole process
  double processor = -1;  // the whole process, user + system
  double first = -1;      // its first read
  double later = -1;      // its last read
  std::string digest;
};

// Runs a contender's program reading the document `reads` times; wall < 0
// when it failed.
Run RunContender(const Contender& contender, int reads) {
  Platform::ProcessSpec spec;
  spec.argv = contender.command;
  spec.argv.push_back(std::to_string(reads));
  spec.captureStandardError = false;
  spec.timeoutMs = 600000;
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const Clock::time_point start = Clock::now();
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  Run run;
  const double wall = Seconds(start);
  getrusage(RUSAGE_CHILDREN, &after);
  char digest[128] = "";
  if (!result.Succeeded() || std::sscanf(result.output.c_str(), "%lf %lf %127[^\n]", &run.first, &run.later, digest) != 3)
    return Run();
  const auto cpu = [](const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  run.wall = wall;
  run.processor = cpu(after) - cpu(before);
  run.digest = digest;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  TestSupport::LogCapture quiet;
  if (argc == 3 && std::string(argv[1]) == "--tree") return ReadTreeChild(argv[2]);
  const std::string document = StudyDocument(5000, 4);
  if (argc == 3 && std::string(argv[1]) == "--document") {
    std::ofstream(argv[2], std::ios::binary) << document;
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  char path[] = "/tmp/bench_study_doc_read-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  close(fd);
  const std::unique_ptr<char, void (*)(char*)> removeFile(path, [](char* p) { unlink(p); });
  std::ofstream(path, std::ios::binary) << document;

  const Contender contenders[] = {
      {"ours: StudyBuilder into XmlStudy", {CALPENO_STUDY_DOC_PROBE, "model", path}, true},
      {"libxml2 SAX into maps", {CALPENO_LIBXML2_STUDY_DOC_PROBE, path}, true},
      {"bare Xerces SAX, keeps nothing", {CALPENO_XERCES_STUDY_DOC_PROBE, path}, false},
      {"bare libxml2 SAX, keeps nothing", {CALPENO_LIBXML2_STUDY_DOC_PROBE, "--bare", path}, false},
  };
  constexpr int count = sizeof contenders / sizeof contenders[0];
  std::vector<double> wall[count], processor[count], first[count], later[count];
  std::string digest;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < count; ++turn) {
      const int index = (turn + round) % count;
      const Run once = RunContender(contenders[index], 1);
      const Run thrice = RunContender(contenders[index], 3);
      if (once.wall < 0 || thrice.wall < 0) {
        std::printf("  %-34s failed\n", contenders[index].name);
        return 1;
      }
      if (contenders[index].digest) {
        if (digest.empty()) digest = once.digest;
        if (once.digest != digest || thrice.digest != digest) {
          std::printf("  %s read something else: %s, not %s\n", contenders[index].name, once.digest.c_str(),
                      digest.c_str());
          return 1;
        }
      }
      wall[index].push_back(once.wall);
      processor[index].push_back(once.processor);
      first[index].push_back(once.first);
      later[index].push_back(thrice.later);
    }
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("study document: %.2f MB of XML; images, values and check sum read (equal for both readers): %s\n",
              document.size() / 1e6, digest.c_str());
  std::printf("  %d rounds, medians in ms, load average %.1f; x = ours / this\n", rounds, load[0]);
  std::printf("  %-34s %18s %18s %18s %18s\n", "", "whole process", "its processor", "first read", "later read");
  for (int index = 0; index < count; ++index) {
    std::printf("  %-34s", contenders[index].name);
    for (const std::vector<double>* values : {wall, processor, first, later}) {
      const double median = Median(values[index]), ours = Median(values[0]);
      std::printf(" %9.1f  x%5.2f ", median * 1e3, ours / median);
    }
    std::printf("\n");
  }

  std::printf("study trees, each read in a child process:\n");
  for (const char* which : {"amplifying", "one-series"}) {
    Platform::ProcessSpec spec;
    spec.argv = {Platform::ExecutablePath(), "--tree", which};
    spec.captureStandardError = false;
    spec.timeoutMs = 600000;
    const Platform::ProcessResult result = Platform::RunProgram(spec);
    double seconds = 0;
    long peakKiB = 0;
    int images = 0;
    size_t bytes = 0;
    if (!result.Succeeded() ||
        std::sscanf(result.output.c_str(), "%lf %ld %d %zu", &seconds, &peakKiB, &images, &bytes) != 4) {
      std::printf("  %-44s failed (status %d)\n", which, result.Status());
      continue;
    }
    std::printf("  %-12s %6.0f KB of XML, %5d images: %8.3f s, peak resident %8.1f MB\n",
                which == std::string("amplifying") ? "3,000 tags" : "one series", bytes / 1e3, images, seconds,
                peakKiB / 1024.0);
  }
  return 0;
}
