// Fuzz target over the SAX readers of outside text: the value tree's XML
// reader (SOS::XmlUtils::streamIn) and the study-document reader
// (XmlBuilder). The first input byte picks the reader, the rest is the
// document. Invariants: no crash, no undefined behaviour, bounded time and
// memory, failures only as the XML library's exceptions.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "basekit/iostreams/InputMemStream.h"
#include "basekit/iostreams/OutputMemStream.h"
#include "xml/Base/XmlException.h"
#include "xml/SOS/XmlUtils.h"
#include "xml/Sax/XmlEntityDirectory.h"
#include "xml/Sax/XmlInputSource.h"
#include "xml/StudyXml/XmlBuilder.h"

namespace {

void FuzzValueTree(const std::string& text) {
  SOS::Element root;
  InputMemStream in(text.data(), text.size());
  try {
    SOS::XmlUtils::streamIn(in, root, "fuzz.xml");
  } catch (const XmlException::XmlExceptionBase&) {
  }
  // Whatever was read can be written, dumped, copied and compared.
  OutputMemStream out;
  SOS::XmlUtils::streamOut(root, out, SOS::XmlUtils::BY_WEIGHT, "");
  if (root.hasValue() && root.value().type() != SOS::ValueBase::SINGLE) {
    std::ostringstream dump;
    try {
      root.value().dump(dump, 0);
    } catch (const SOS::SORException&) {
    }
  }
  SOS::Element copy(root);
  if (copy.hasValue()) (void)(copy.value() == root.value());
}

// Touches every argument the reader hands over.
class TouchingBuilder : public XmlBuilder {
 public:
  using XmlBuilder::XmlBuilder;
  void startStudyDelta(const XMLCh* dateTime, const ACE_CString&) override { touch(dateTime); }
  void startSeriesDelta(const ACE_CString&, const XMLCh* dateTime, const ACE_CString&) override {
    touch(dateTime);
  }
  using XmlBuilder::startElement;
  void startElement(uint32_t, const std::vector<const XMLCh*>& values, const Xml::Operation&) override {
    for (const XMLCh* value : values) touch(value);
  }
  void startElement(uint32_t, const XMLCh* value, const Xml::Operation&) override { touch(value); }
  size_t sum = 0;

 private:
  void touch(const XMLCh* text) {
    for (; text && *text; ++text) sum += *text;
  }
};

Xml::Type KindOf(uint32_t tag) { return static_cast<Xml::Type>(tag % 7); }

void FuzzStudyDocument(const std::string& text) {
  // The last quarter of the input also serves as an external entity.
  const std::string entity = text.substr(text.size() - text.size() / 4);
  InputMemStream entityStream(entity.data(), entity.size());
  XmlEntityDirectory directory;
  directory.addEntry("e.xml", new XmlInputSource(&entityStream, "e.xml", false), true);
  InputMemStream in(text.data(), text.size());
  XmlInputSource source(in, "fuzz.xml");
  TouchingBuilder builder(source, KindOf, &directory);
  try {
    builder.build();
  } catch (const XmlException::XmlExceptionBase&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0)
    FuzzValueTree(text);
  else
    FuzzStudyDocument(text);
  return 0;
}
