// Merging a 500-image study (one CT-like series: templates and deltas) into a
// study document held in memory, beside zlib level 9 deflating the same
// document text in one go (the cost floor of compressing it). Reports images
// merged per second and the size of the stored document.
#include <ace/Log_Msg.h>
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/OutputZMemStream.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/StudyDoc/XmlStudyDocWriter.h"
#include "xml/Writer/XmlEmitter.h"

namespace {

using namespace StudyDoc;

// Every identifier of the benchmark grows from this value: the entity names, the study tag
// 0020000d, the series (UID.1), the images (UID.1.1 to UID.1.500) and the study handed to both
// writers. The stored document and the incoming study therefore agree on which study they
// describe.
const char* const UID = "1.2.826.0.1.3680043.2.1125.1";
const int IMAGES = 500;

// The stream is flushed before Data() and CurPos() are read, so the copied bytes and length
// include what it still held. The copy is taken because the stream dies on return.
XmlZEntity Compressed(const std::string& name, const std::string& text) {
  OutputZMemStream out(1024, 0, nullptr, 9);
  out.WriteBytes(text.data(), text.size());
  out.Flush();
  return XmlZEntity::Copy(name.c_str(), out.Data(), static_cast<uint32_t>(out.CurPos()));
}

// A stored document holding only the study tags.
XmlZEntities EmptyDocument() {
  // The two names passed to the root entity must equal those given to Compressed() below, since
  // they tie the root to its study and image parts. The image part starts from empty text.
  OutputZMemStream root(1024, 0, nullptr, 9);
  XmlEmitter emitter(root);
  StudyMarkup markup;
  markup.name = UID;
  const std::string uid(UID);
  generateRootEntity(emitter, (uid + "_Study.xml").c_str(), (uid + "_Images.xml").c_str(), "", markup);
  root.Flush();
  XmlZEntities entities{XmlZEntity::Copy((uid + ".xml").c_str(), root.Data(), static_cast<uint32_t>(root.CurPos()))};
  entities.push_back(Compressed(uid + "_Study.xml", "<element tag=\"0020000d\" val=\"" + uid + "\"></element>"));
  entities.push_back(Compressed(uid + "_Images.xml", ""));
  return entities;
}

void AddTag(XmlImage& image, const char* key, const std::string& text) {
  ElementPtr element(new SOS::Element(ACE_CString(key), ACE_CString(text.c_str()), -1));
  image.addTag(element);
}

// The reference to the series is taken before the pointer goes to addSeries, and the loop adds
// images through that reference only.
XmlStudy IncomingStudy() {
  XmlStudy study;
  ElementPtr uid(new SOS::Element(ACE_CString("0020000d"), ACE_CString(UID), -1));
  study.addTag(uid);
  Calpeno::auto_ptr<XmlSeries> series(new XmlSeries());
  XmlSeries& raw = *series;
  study.addSeries((std::string(UID) + ".1").c_str(), series);
  // Just the tags 00200013 and 00200032 differ between images: image 2 gets "2" and
  // "-250\-250\-2.500000". The other values repeat in all of them.
  for (int i = 1; i <= IMAGES; ++i) {
    Calpeno::auto_ptr<XmlImage> image(new XmlImage(raw));
    AddTag(*image, "00080016", "1.2.840.10008.5.1.4.1.1.2");
    AddTag(*image, "00080060", "CT");
    AddTag(*image, "00180050", "1.25");
    AddTag(*image, "00200013", std::to_string(i));
    AddTag(*image, "00200032", "-250\\-250\\" + std::to_string(-1.25 * i));
    AddTag(*image, "00200037", "1\\0\\0\\0\\1\\0");
    AddTag(*image, "00280010", "512");
    AddTag(*image, "00280011", "512");
    AddTag(*image, "00281050", "40");
    AddTag(*image, "00281051", "400");
    AddTag(*image, "00281052", "-1024");
    AddTag(*image, "00281053", "1");
    AddTag(*image, "00204000", std::string(200, 'c'));  // large: stays in every delta
    raw.addImage((std::string(UID) + ".1." + std::to_string(i)).c_str(), image);
  }
  return study;
}

// The writer logs two debug lines per image; they are not what is measured.
void QuietDebugLog() {
  // The inner call reads the process mask and the outer one writes it back without LM_DEBUG,
  // leaving the other priorities as they were; a second call changes nothing.
  ACE_LOG_MSG->priority_mask(ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS) & ~LM_DEBUG, ACE_Log_Msg::PROCESS);
}

void BM_MergeStudyInMemory(benchmark::State& state) {
  QuietDebugLog();
  const XmlZEntities document = EmptyDocument();
  const XmlStudy incoming = IncomingStudy();
  size_t stored = 0;
  for (auto _ : state) {
    // A new writer over the same const document makes each iteration merge into the empty study,
    // not into the previous result.
    XmlStudyDoc::XmlStudyDocWriter writer(&document, UID, false);
    writer.addImages(incoming);
    std::unique_ptr<std::vector<XmlZEntity*>> out(writer.GetXmlZEntities());
    // Reset per iteration, so the counter reports one document's size and not a sum.
    stored = 0;
    for (XmlZEntity* entity : *out) {
      stored += entity->length;
      delete entity;
    }
  }
  // kIsRate divides the total by the measured time: 10 iterations in 2 s give 500 * 10 / 2 = 2500
  // images per second.
  state.counters["images_per_s"] = benchmark::Counter(static_cast<double>(IMAGES) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
  state.counters["stored_bytes"] = static_cast<double>(stored);
}
BENCHMARK(BM_MergeStudyInMemory)->Unit(benchmark::kMillisecond);

// zlib level 9 over the merged document's text in one call.
void BM_Zlib9SameText(benchmark::State& state) {
  QuietDebugLog();
  const XmlZEntities document = EmptyDocument();
  XmlStudyDoc::XmlStudyDocWriter writer(&document, UID, false);
  writer.addImages(IncomingStudy());
  std::unique_ptr<std::vector<XmlZEntity*>> out(writer.GetXmlZEntities());
  std::string text;
  for (XmlZEntity* entity : *out) {
    // Each entity is its own compressed stream, so each is inflated separately and the texts are
    // joined in the writer's order.
    if (entity->length) {
      InputZMemStream in(entity->data, entity->length);
      std::string part(in.Size(), '\0');
      if (!part.empty()) in.ReadBytes(&part[0], part.size());
      text += part;
    }
    delete entity;
  }
  std::vector<unsigned char> packed(compressBound(text.size()));
  uLongf packedSize = 0;
  for (auto _ : state) {
    // compress2 takes the buffer's capacity here and overwrites it with the packed size, so the
    // full capacity is restored before each call.
    packedSize = packed.size();
    compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["zlib9_bytes"] = static_cast<double>(packedSize);
}
BENCHMARK(BM_Zlib9SameText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
