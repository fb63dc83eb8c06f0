// Reading and writing the value tree's XML form (SOS::XmlUtils) and reading a
// study document (XmlBuilder), in MB/s of XML text, beside what a parser
// alone costs on the same text in this process: a Xerces SAX pass with a
// handler that does nothing (the fair peer: the same parser under our
// readers) and libxml2's SAX parser with empty callbacks. At the end each
// reader's time is printed as a ratio against both (ours/peer).
// `xmllint --stream --noout` on the same file is kept as a whole program
// beside nothing of ours (its wall time includes its start-up).
//
// The tree is a study-tree-like record: 4,000 children, each with a few
// attributes, texts, a list and a small element list (about 3 MB of XML).
// The study document has 20,000 value elements with "val" attributes; a
// second one has a single element of 40,000 values (val1 ... val40000), whose
// values must be found in one pass, not by a search per value.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <unistd.h>
#include <xercesc/sax/HandlerBase.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "basekit/iostreams/InputMemStream.h"
#include "basekit/iostreams/OutputMemStream.h"
#include "platform/Process.h"
#include "xml/SOS/XmlUtils.h"
#include "xml/Sax/XmlInputSource.h"
#include "xml/Sax/XmlParser.h"
#include "xml/StudyXml/XmlBuilder.h"

namespace {

SOS::Element MakeTree() {
  SOS::Element root("studies");
  SOS::MultiElementValue& children = root.addMultiElement();
  for (int i = 0; i < 4000; ++i) {
    SOS::Element& study = children.addElement(
        "study", SOS::AttributeList{{"uid", ("1.2.840.10008." + std::to_string(i)).c_str()},
                                    {"Encode", "none"}},
        i % 7);
    SOS::MultiElementValue& tags = study.addMultiElement();
    tags.addSingle("PatientName", SOS::AttributeList(), -1).set("Doe^Jane & <Smith>");
    tags.addSingle("StudyDate", SOS::AttributeList(), -1).set("20041231");
    tags.addSingle("Description", SOS::AttributeList(), -1).set("CT Thorax mit Kontrastmittel \xe9");
    SOS::MultiValue& list = tags.addMulti("WindowCenter", SOS::AttributeList(), -1);
    list.addSingle().set("40");
    list.addSingle().set("400");
    SOS::MultiElementValue& item = tags.addMulti("Sequence", SOS::AttributeList(), -1).addMultiElement();
    item.addSingle("ReferencedSOPInstanceUID", SOS::AttributeList(), -1).set("1.2.3.4.5.6.7.8.9");
  }
  return root;
}

const std::string& TreeText() {
  static const std::string text = [] {
    OutputMemStream out;
    SOS::XmlUtils::streamOut(MakeTree(), out, SOS::XmlUtils::BY_KEY, "");
    return std::string(reinterpret_cast<const char*>(out.Data()), out.CurPos());
  }();
  return text;
}

const std::string& StudyText() {
  static const std::string text = [] {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<CalpenoStudyDocument version=\"1.2\">"
                      "<study name=\"1.2.3\" nbE=\"20000\">";
    for (int i = 0; i < 20000; ++i) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "%08x", 0x00080000 + i);
      doc += std::string("<element tag=\"") + tag + "\" val=\"value number " + std::to_string(i) + "\"/>\r\n";
      if (i % 10 == 0) doc += std::string("<element tag=\"") + tag + "\" nbE=\"3\" val1=\"1\" val2=\"2\" val3=\"3\"/>\r\n";
    }
    return doc + "</study></CalpenoStudyDocument>";
  }();
  return text;
}

const std::string& ManyValuesText() {
  static const std::string text = [] {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<CalpenoStudyDocument version=\"1.2\">"
                      "<study name=\"1.2.3\" nbE=\"1\"><element tag=\"00081140\" nbE=\"40000\"";
    for (int i = 1; i <= 40000; ++i) doc += " val" + std::to_string(i) + "=\"1.2.840." + std::to_string(i) + "\"";
    return doc + "/></study></CalpenoStudyDocument>";
  }();
  return text;
}

void BM_StreamIn(benchmark::State& state) {
  const std::string& text = TreeText();
  for (auto _ : state) {
    InputMemStream in(text.data(), text.size());
    SOS::Element root;
    SOS::XmlUtils::streamIn(in, root, "bench");
    benchmark::DoNotOptimize(root.hasValue());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StreamIn)->Unit(benchmark::kMillisecond);

void BM_StreamOut(benchmark::State& state) {
  const SOS::Element tree = MakeTree();
  size_t bytes = 0;
  for (auto _ : state) {
    OutputMemStream out(1 << 22);
    SOS::XmlUtils::streamOut(tree, out, SOS::XmlUtils::BY_KEY, "");
    bytes = out.CurPos();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StreamOut)->Unit(benchmark::kMillisecond);

Xml::Type TextKind(uint32_t) { return Xml::StringType; }

void BM_StudyDocumentReader(benchmark::State& state) {
  const std::string& text = StudyText();
  for (auto _ : state) {
    InputMemStream in(text.data(), text.size());
    XmlInputSource source(in, "bench");
    XmlBuilder builder(source, TextKind, nullptr);
    builder.build();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StudyDocumentReader)->Unit(benchmark::kMillisecond);

void BM_StudyDocumentReaderManyValues(benchmark::State& state) {
  const std::string& text = ManyValuesText();
  for (auto _ : state) {
    InputMemStream in(text.data(), text.size());
    XmlInputSource source(in, "bench");
    XmlBuilder builder(source, TextKind, nullptr);
    builder.build();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StudyDocumentReaderManyValues)->Unit(benchmark::kMillisecond);

// The parser alone, through the same input path.
void BM_BareSax(benchmark::State& state, const std::string& (*text)()) {
  for (auto _ : state) {
    InputMemStream in(text().data(), text().size());
    XmlInputSource source(in, "bench");
    xercesc::HandlerBase handler;
    XmlParser parser;
    parser.setDocumentHandler(handler);
    parser.setErrorHandler(handler);
    parser.parse(source);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK_CAPTURE(BM_BareSax, tree, TreeText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareSax, study, StudyText)->Unit(benchmark::kMillisecond);

void NoElement(void*, const xmlChar*, const xmlChar**) {}
void NoEnd(void*, const xmlChar*) {}
void NoText(void*, const xmlChar*, int) {}

// libxml2's SAX parser over the same bytes in this process, callbacks empty.
void BM_Libxml2Sax(benchmark::State& state, const std::string& (*text)()) {
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.startElement = NoElement;
  handler.endElement = NoEnd;
  handler.characters = NoText;
  for (auto _ : state) {
    if (xmlSAXUserParseMemory(&handler, nullptr, text().data(), static_cast<int>(text().size())) != 0) {
      state.SkipWithError("libxml2 refused the document");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK_CAPTURE(BM_Libxml2Sax, tree, TreeText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libxml2Sax, study, StudyText)->Unit(benchmark::kMillisecond);

// xmllint --stream --noout on the same text, as a whole program.
void BM_Xmllint(benchmark::State& state, const std::string& (*text)()) {
  char path[] = "/tmp/bench_xml_sax-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  std::ofstream(path, std::ios::binary) << text();
  Platform::ProcessSpec spec;
  spec.argv = {"xmllint", "--stream", "--noout", path};
  spec.output = Platform::ProcessSpec::Output::Discard;
  spec.timeoutMs = 60000;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!Platform::RunProgram(spec).Succeeded()) {
      state.SkipWithError("xmllint failed or is missing");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  unlink(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK_CAPTURE(BM_Xmllint, tree, TreeText)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Xmllint, study, StudyText)->UseManualTime()->Unit(benchmark::kMillisecond);

// Keeps the real time per iteration of every benchmark, for the ratios: the
// median when it was repeated (--benchmark_repetitions), else its one run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        seconds[run.run_name.str()] = run.GetAdjustedRealTime();
      else if (run.run_type == Run::RT_Iteration && !seconds.count(run.run_name.str()))
        seconds[run.run_name.str()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const struct {
    const char* ours;
    const char* text;
  } rows[] = {{"BM_StreamIn", "tree"}, {"BM_StudyDocumentReader", "study"}};
  std::printf("\nratio ours/peer (time per read of the same text, both in process):\n");
  for (const auto& row : rows) {
    const auto ours = reporter.seconds.find(row.ours);
    const auto xerces = reporter.seconds.find(std::string("BM_BareSax/") + row.text);
    const auto libxml2 = reporter.seconds.find(std::string("BM_Libxml2Sax/") + row.text);
    if (ours == reporter.seconds.end()) continue;
    std::printf("  %-24s", row.ours);
    if (xerces != reporter.seconds.end()) std::printf("  / bare Xerces SAX %5.2f", ours->second / xerces->second);
    if (libxml2 != reporter.seconds.end()) std::printf("  / libxml2 SAX %5.2f", ours->second / libxml2->second);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
