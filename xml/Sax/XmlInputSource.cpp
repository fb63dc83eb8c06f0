#include "xml/Sax/XmlInputSource.h"

#include <memory>
#include <string>

#include "basekit/iostreams/InputMemStream.h"
#include "platform/CodePage.h"
#include "xml/Parsers/Internals/ParserModule.h"
#include "xml/StudyXml/Internals/ParserPlatform.h"

XmlInputSource::XmlInputSource() : stream_(nullptr), source_(nullptr), owned_(false) {
  Set(new InputMemStream(""), ACE_CString(), true);
}

XmlInputSource::XmlInputSource(InputStream& stream, const ACE_CString& systemId)
    : stream_(nullptr), source_(nullptr), owned_(false) {
  Set(&stream, systemId, false);
}

XmlInputSource::XmlInputSource(InputStream* stream, const ACE_CString& systemId, bool owned)
    : stream_(nullptr), source_(nullptr), owned_(false) {
  Set(stream, systemId, owned);
}

XmlInputSource::~XmlInputSource() {
  if (owned_) delete stream_;
  delete source_;
}

void XmlInputSource::Set(InputStream* stream, const ACE_CString& systemId, bool owned) {
  // A stream given to keep is ours from here on, also when no source can be
  // made for it (the parser could not start).
  std::unique_ptr<InputStream> adopted(owned && stream != stream_ ? stream : nullptr);
  StartParserPlatform();  // the source is the parser's object
  const std::u16string wideId =
      Platform::NarrowToUtf16(systemId.fast_rep(), systemId.length(), Platform::CodePageAnsi);
  xercesc::InputSource* source = ParserModule().newStreamSource(stream, wideId.c_str());
  adopted.release();
  if (owned_ && stream_ != stream) delete stream_;
  stream_ = stream;
  delete source_;
  source_ = source;
  owned_ = owned;
}

xercesc::InputSource* XmlInputSource::OrphanSource() {
  xercesc::InputSource* source = source_;
  source_ = nullptr;
  return source;
}
