#include "vexelon/StudyDoc/StudyBuilder.h"

#include "vexelon/StudyDoc/StudyFileDocumentStore.h"

#include <xercesc/sax/SAXException.hpp>

#include <memory>
#include <stdexcept>

#include "basekit/iostreams/InputMemStream.h"
#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/OutputMemStream.h"
#include "platform/CodePage.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/StudyHandler.h"
#include "xml/Base/XmlException.h"
#include "xml/SOS/NodeBatch.h"
#include "xml/Sax/XmlEntityDirectory.h"
#include "xml/Sax/XmlEntityResolver.h"
#include "xml/Sax/XmlInputSource.h"
#include "xml/Sax/XmlParser.h"
#include "xml/Writer/XmlEmitter.h"

namespace StudyDoc {

StudyBuilder::StudyBuilder(XmlStudy& study)
    : m_BuildImageLevel(true), m_ApplyStudyUpdates(true), m_DiscardImageTags(false), m_Study(&study) {}

StudyBuilder::~StudyBuilder() = default;

void StudyBuilder::Build(XmlInputSource& source, XmlEntityDirectory& directory) {
  try {
    // The tree read from one document lives and goes as one: its nodes come
    // from a batch. Not so when the image tags are dropped as they are read
    // (a few kept nodes would keep every block).
    std::unique_ptr<SOS::NodeBatch> batch(m_DiscardImageTags ? nullptr : new SOS::NodeBatch);
    XmlParser parser;
    StudyHandler handler(*m_Study);
    if (m_DiscardImageTags) handler.SetDiscardImageTags(true);
    XmlEntityResolver resolver(&directory);
    parser.setDocumentHandler(handler);
    parser.setErrorHandler(handler);
    parser.setEntityResolver(resolver);
    parser.parse(source);
    // A document that is not well-formed never reads as a success.
    if (handler.hadFatalError()) {
      const std::string text = "StudyBuilder::Build: the document is not well-formed:" + handler.fatalErrorText();
      throw XmlException::ParserError(ACE_CString(text.c_str()));
    }
  } catch (const xercesc::SAXException& e) {
    const std::u16string message(e.getMessage() ? e.getMessage() : u"");
    CALPENO_LOG(LM_ERROR, "StudyBuilder::Build: Sax parser error: %C\n",
                Platform::Utf16ToUtf8(message.c_str(), message.size()).c_str());
    throw std::runtime_error("Caught a SAXException\n");
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "StudyBuilder::Build: Caught Standard Exception: %C.\n", e.what());
    throw;
  }
}

void StudyBuilder::Build(InputStream& stream) {
  XmlInputSource source(stream, ACE_CString());
  XmlEntityDirectory directory;
  Build(source, directory);
}

void StudyBuilder::Build(const XmlZEntities& entities) {
  if (entities.empty()) return;
  XmlEntityDirectory directory;
  ACE_CString study, update;
  for (const XmlZEntity& entity : entities) {
    uint32_t length = entity.length;
    if (isEntityType(entity.name, STUDY_ENTITY_SUFFIX)) {
      study = entity.name;
    } else if (isEntityType(entity.name, IMAGE_ENTITY_SUFFIX)) {
      if (!m_BuildImageLevel) continue;
    } else if (isEntityType(entity.name, UPDATE_ENTITY_SUFFIX)) {
      update = entity.name;
      if (!m_ApplyStudyUpdates) length = 0;
    } else {
      continue;  // the root is parsed, not resolved
    }
    directory.addEntry(entity.name,
                       new XmlInputSource(new InputZMemStream(entity.data, length), ACE_CString(), true), true);
  }
  if (m_BuildImageLevel) {
    // The root is the entity that is none of the others (a study file lists
    // its components in file order, which a rewrite of the root changes);
    // without one, the first entity.
    const XmlZEntity* rootEntity = &entities.front();
    for (const XmlZEntity& entity : entities) {
      if (!isEntityType(entity.name, STUDY_ENTITY_SUFFIX) && !isEntityType(entity.name, IMAGE_ENTITY_SUFFIX) &&
          !isEntityType(entity.name, UPDATE_ENTITY_SUFFIX)) {
        rootEntity = &entity;
        break;
      }
    }
    const XmlZEntity& root = *rootEntity;
    XmlInputSource source(new InputZMemStream(root.data, root.length), root.name, true);
    Build(source, directory);
    return;
  }
  // Without the image level a root that leaves out the images entity is read.
  OutputMemStream rootText(1024);
  XmlEmitter emitter(rootText);
  generateRootEntity(emitter, study, ACE_CString(), update, StudyMarkup());
  InputMemStream rootStream(rootText.Data(), rootText.CurPos());
  XmlInputSource source(rootStream, entities.front().name);
  Build(source, directory);
}

void StudyBuilder::Build(IStudyDocumentFile& file) {
  file.ReadDocumentEntities([this](const XmlZEntities& entities) { Build(entities); });
}

void StudyBuilder::Build(VqkFF& file) {
  StudyFileDocumentStore store(file);
  Build(static_cast<IStudyDocumentFile&>(store));
}

}  // namespace StudyDoc
