// Our reader of bench_study_doc_read as a whole process of its own:
//   vexelon_study_doc_probe model FILE READS
// reads the study document in FILE READS times into the model (StudyBuilder
// into an XmlStudy) and prints "first later digest": the seconds of the
// first read of the process, of the last read, and the check sum of its
// images, tags and values (StudyDocDigest.h). The program links the
// libraries a viewer links and not the parser behind them, so its first
// read pays for loading the XML parser module as a viewer's does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "StudyDocDigest.h"
#include "basekit/iostreams/InputMemStream.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/StudyDoc/StudyBuilder.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "xml/SOS/Values.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string Digest(const StudyDoc::XmlStudy& study) {
  BenchSupport::StudyDigest digest;
  std::vector<std::string> values;
  for (auto s = study.beginSeries(); s != study.endSeries(); ++s)
    for (auto i = s->second->beginImages(); i != s->second->endImages(); ++i) {
      digest.AddImage();
      const std::string uid(i->first.c_str(), i->first.length());
      for (auto t = i->second->beginTags(), end = i->second->endTags(); t != end; ++t) {
        if (t->weight() == 0 || !t->hasValue()) continue;  // a removed tag
        values.clear();
        const SOS::ValueBase& value = t->value();
        if (value.type() == SOS::ValueBase::MULTI) {
          for (const SOS::ValueBase* item : static_cast<const SOS::MultiValue&>(value))
            values.emplace_back(item->valueAsString().c_str());
        } else {
          values.emplace_back(value.valueAsString().c_str());
        }
        digest.Add(uid, StudyDoc::TagNumberOfKey(t->key()), values);
      }
    }
  return digest.Text();
}

// One read into the model; the digest of the first.
double ReadModel(const std::string& text, std::string* digest) {
  const Clock::time_point start = Clock::now();
  std::unique_ptr<StudyDoc::XmlStudy> study(new StudyDoc::XmlStudy);
  {
    StudyDoc::StudyBuilder builder(*study);
    InputMemStream in(text.data(), static_cast<unsigned long>(text.size()));
    builder.Build(in);
  }
  const double seconds = Seconds(start);
  if (digest) *digest = Digest(*study);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  TestSupport::LogCapture quiet;
  if (argc != 4 || std::strcmp(argv[1], "model") != 0) {
    std::fprintf(stderr, "usage: %s model FILE READS\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file && !file.eof()) return 1;
  std::string digest;
  const double first = ReadModel(text, &digest);
  double later = first;
  for (int i = std::atoi(argv[3]); i > 1; --i) later = ReadModel(text, nullptr);
  std::printf("%.6f %.6f %s\n", first, later, digest.c_str());
  return 0;
}
