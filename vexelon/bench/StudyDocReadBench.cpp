// Reading study documents, beside parsers that only parse the same text.
//
// 1. A 5,000-image study document (about 2.65 MB of XML) read into the model
//    (StudyBuilder into an XmlStudy), beside libxml2's SAX parser with empty
//    callbacks and a bare Xerces SAX pass (XmlParser with a handler that does
//    nothing) over the same bytes, each timed in process. The contenders take
//    turns within each round, each turn in a child process of its own (two
//    untimed reads, then one timed), so that no contender reads in a heap
//    that another left behind: the model's teardown leaves hundreds of
//    thousands of small free blocks that slowed whichever parser came next.
//    Medians of the rounds, and the ratio ours/peer.
// 2. Study trees (StudySORBuilder): the amplifying document (a 3,000-tag
//    template and 12,000 images that change one tag each; the size is
//    printed) and 11,000 images in one series,
//    each read in a child process of its own: time and the child's peak
//    resident memory (getrusage of the child).
//
// Usage: bench_study_doc_read [rounds]   (default 7)
//        bench_study_doc_read --model N  (the model read alone, N times: for a profiler)
//        bench_study_doc_read --turn I   (child role: one turn of contender I, prints seconds)
#include <libxml/parser.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <xercesc/sax/HandlerBase.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "basekit/iostreams/InputMemStream.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/StudyDoc/StudyBuilder.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/StudySOR/StudySOR.h"
#include "xml/Sax/XmlInputSource.h"
#include "xml/Sax/XmlParser.h"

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

int ReadModel(const std::string& text) {
  StudyDoc::XmlStudy study;
  StudyDoc::StudyBuilder builder(study);
  InputMemStream in(text.data(), static_cast<unsigned long>(text.size()));
  builder.Build(in);
  int images = 0;
  for (auto s = study.beginSeries(); s != study.endSeries(); ++s) images += s->second->numberOfImages();
  return images;
}

void BareXerces(const std::string& text) {
  InputMemStream in(text.data(), static_cast<unsigned long>(text.size()));
  XmlInputSource source(in, "bench");
  xercesc::HandlerBase handler;
  XmlParser parser;
  parser.setDocumentHandler(handler);
  parser.setErrorHandler(handler);
  parser.parse(source);
}

void NoElement(void*, const xmlChar*, const xmlChar**) {}
void NoEnd(void*, const xmlChar*) {}
void NoText(void*, const xmlChar*, int) {}

void Libxml2Sax(const std::string& text) {
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.startElement = NoElement;
  handler.endElement = NoEnd;
  handler.characters = NoText;
  if (xmlSAXUserParseMemory(&handler, nullptr, text.data(), static_cast<int>(text.size())) != 0) {
    std::fprintf(stderr, "libxml2 refused the document\n");
    std::exit(1);
  }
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

struct Contender {
  const char* name;
  void (*run)(const std::string& document);
};

void OursRun(const std::string& document) { ReadModel(document); }

const Contender kContenders[] = {
    {"ours: StudyBuilder into XmlStudy", OursRun},
    {"libxml2 SAX, empty callbacks", Libxml2Sax},
    {"bare Xerces SAX (XmlParser, empty handler)", BareXerces},
};
constexpr int kContenderCount = sizeof kContenders / sizeof kContenders[0];

// The processor time this process has used, in seconds: on a loaded machine
// the elapsed time also counts the turns other processes had.
double ProcessorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Child role: one turn of a contender, prints the elapsed and processor
// seconds of its timed read.
int TurnChild(int index) {
  if (index < 0 || index >= kContenderCount) return 2;
  const std::string document = StudyDocument(5000, 4);
  // Two untimed reads first: the first pays for the process's start, the
  // second lets the allocator settle (a large block freed by the first read
  // raises glibc's thresholds, and the second takes its memory from the heap
  // and keeps it), so the timed read finds the heap as a process that reads
  // documents keeps it.
  kContenders[index].run(document);
  kContenders[index].run(document);
  const double processorStart = ProcessorSeconds();
  const Clock::time_point start = Clock::now();
  kContenders[index].run(document);
  const double elapsed = Seconds(start);
  std::printf("%.6f %.6f\n", elapsed, ProcessorSeconds() - processorStart);
  return 0;
}

struct TurnTimes {
  double elapsed = -1;
  double processor = -1;
};

// One turn of a contender in a child process; negative times when it failed.
TurnTimes Turn(int index) {
  Platform::ProcessSpec spec;
  spec.argv = {Platform::ExecutablePath(), "--turn", std::to_string(index)};
  spec.captureStandardError = false;
  spec.timeoutMs = 600000;
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  TurnTimes times;
  if (!result.Succeeded() || std::sscanf(result.output.c_str(), "%lf %lf", &times.elapsed, &times.processor) != 2)
    return TurnTimes();
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  TestSupport::LogCapture quiet;
  if (argc == 3 && std::string(argv[1]) == "--tree") return ReadTreeChild(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--turn") return TurnChild(std::atoi(argv[2]));
  if (argc == 3 && std::string(argv[1]) == "--model") {  // for a profiler: the model read alone
    const std::string document = StudyDocument(5000, 4);
    for (int i = std::atoi(argv[2]); i > 0; --i) ReadModel(document);
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

  const std::string document = StudyDocument(5000, 4);
  std::printf("study document: %d images, %.2f MB of XML, %d rounds (medians)\n", ReadModel(document),
              document.size() / 1e6, rounds);
  std::vector<double> elapsed[kContenderCount], processor[kContenderCount];
  for (int round = 0; round < rounds; ++round) {
    for (int index = 0; index < kContenderCount; ++index) {
      const TurnTimes turn = Turn(index);
      if (turn.elapsed < 0) {
        std::printf("  %-44s failed\n", kContenders[index].name);
        return 1;
      }
      elapsed[index].push_back(turn.elapsed);
      processor[index].push_back(turn.processor);
    }
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("  (elapsed and processor time of the timed read; load average %.1f)\n", load[0]);
  const double ours = Median(elapsed[0]), oursProcessor = Median(processor[0]);
  for (int index = 0; index < kContenderCount; ++index) {
    const double median = Median(elapsed[index]), medianProcessor = Median(processor[index]);
    std::printf("  %-44s %8.4f s  ours/this %5.2f   processor %8.4f s  ours/this %5.2f\n", kContenders[index].name,
                median, ours / median, medianProcessor, oursProcessor / medianProcessor);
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
