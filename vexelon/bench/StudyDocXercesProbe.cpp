// A bare Xerces SAX pass of bench_study_doc_read, a whole process of its own
// that links Xerces as a plain Xerces program does:
//   xerces_study_doc_probe FILE READS
// reads the study document in FILE READS times with a handler that keeps
// nothing (no validation, no namespaces, no external DTD) and prints
// "first later -": the seconds of the first read of the process (the
// parser platform started inside it, as a program of ours starts it on its
// first parse) and of the last read.
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One read; the first also starts the parser platform, which stays up for
// the later ones.
double Read(const std::string& text, bool startPlatform) {
  const Clock::time_point start = Clock::now();
  if (startPlatform) xercesc::XMLPlatformUtils::Initialize();
  {
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "bench");
    xercesc::HandlerBase handler;
    xercesc::SAXParser parser;
    parser.setValidationScheme(xercesc::SAXParser::Val_Never);
    parser.setDoNamespaces(false);
    parser.setLoadExternalDTD(false);
    parser.setDocumentHandler(&handler);
    parser.setErrorHandler(&handler);
    parser.parse(source);
  }
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE READS\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file && !file.eof()) return 1;
  double first = 0, later = 0;
  try {
    first = Read(text, true);
    later = first;
    for (int i = std::atoi(argv[2]); i > 1; --i) later = Read(text, false);
  } catch (const xercesc::SAXException&) {
    std::fprintf(stderr, "Xerces refused the document\n");
    return 1;
  }
  xercesc::XMLPlatformUtils::Terminate();
  std::printf("%.6f %.6f -\n", first, later);
  return 0;
}
