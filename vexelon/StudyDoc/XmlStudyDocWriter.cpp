/*
 * Keeps a compressed XML study document in two forms that must agree: a parsed study model and
 * four entity streams (root, study, images, update). Construction copies the input entities into
 * the streams, builds the model from the same input and upgrades an old version. Merging checks
 * each incoming image against the model, then appends its series and its delta to the streams. A
 * failed merge rebuilds both forms from the input entities, which are held by pointer and so must
 * outlive the writer's merges. The finished streams are handed out as copies.
 */
#include "vexelon/StudyDoc/XmlStudyDocWriter.h"

#include <ace/Guard_T.h>

#include <cstring>
#include <stdexcept>

#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/StreamErrors.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/Internals/DocumentMerge.h"
#include "vexelon/StudyDoc/StudyBuilder.h"
#include "vexelon/StudyDoc/StudyDataVerifier.h"
#include "vexelon/StudyDoc/StudyFileDocumentStore.h"
#include "xml/Writer/XmlEmitter.h"

namespace XmlStudyDoc {

using namespace StudyDoc;
using namespace StudyDoc::Internals;

namespace {

const char* const WRITER = "XmlStudyDocWriter";
const unsigned ENTITY_CAPACITY = 1024;
const int LEVEL = 9;
const unsigned LOAD_CHUNK = 4096;

}  // namespace

// Shared by all writers: a change affects the patient data comparison of every later merge in the
// process.
int XmlStudyDocWriter::m_StudyDuplicateUIDCompareLevel = StudyDataVerifier::PATIENT_ID;

XmlStudyDocWriter::XmlStudyDocWriter(const std::vector<XmlZEntity>* entities, const ACE_CString& studyUid, bool)
    : m_Entities(entities), m_StudyUid(studyUid) {
  m_Entity[ROOT].name = studyUid + ROOT_ENTITY_SUFFIX;
  m_Entity[STUDY].name = studyUid + STUDY_ENTITY_SUFFIX;
  m_Entity[IMAGES].name = studyUid + IMAGE_ENTITY_SUFFIX;
  m_Entity[UPDATE].name = studyUid + UPDATE_ENTITY_SUFFIX;
  init(true);
}

// Each Close has its own try, so one failing stream does not keep the others open, and a
// std::exception does not leave the destructor, which would end the program.
XmlStudyDocWriter::~XmlStudyDocWriter() {
  for (Entity& entity : m_Entity) {
    try {
      entity.stream.Close();
    } catch (const std::exception&) {
    }
  }
}

void XmlStudyDocWriter::reset(Entity& entity) {
  entity.stream.Init(ENTITY_CAPACITY, 0, nullptr, LEVEL);
  entity.hasData = false;
}

// Rewrites the input's content into the entity's own stream, so that later merges can append to
// it. An empty input leaves hasData false. For a size of 10000 the loop copies 4096, 4096 and 1808
// bytes.
void XmlStudyDocWriter::load(Entity& entity, const XmlZEntity& input) {
  if (input.length == 0) return;
  InputZMemStream in(input.data, input.length);
  const unsigned long size = in.Size();
  char chunk[LOAD_CHUNK];
  unsigned long copied = 0;
  while (copied < size) {
    const unsigned long wanted = size - copied < LOAD_CHUNK ? size - copied : LOAD_CHUNK;
    const unsigned long got = in.ReadBytes(chunk, wanted);
    // A read of 0 bytes would leave copied unchanged and the loop would never end.
    if (got == 0) throw StreamError("XmlStudyDocWriter::Load: the entity ends before its stated size");
    entity.stream.WriteBytes(chunk, got);
    copied += got;
  }
  entity.stream.Flush();
  entity.hasData = true;
}

void XmlStudyDocWriter::finish(Entity& entity) { entity.stream.Flush(); }

// Starts from an empty model and empty streams, so it also serves to roll back a failed merge.
// Entities with another suffix get no stream but still reach the builder.
void XmlStudyDocWriter::init(bool applyStudyUpdates) {
  m_Study.reset(new XmlStudy());
  for (Entity& entity : m_Entity) reset(entity);
  if (m_Entities) {
    for (const XmlZEntity& input : *m_Entities) {
      if (isEntityType(input.name, STUDY_ENTITY_SUFFIX))
        load(m_Entity[STUDY], input);
      else if (isEntityType(input.name, IMAGE_ENTITY_SUFFIX))
        load(m_Entity[IMAGES], input);
      else if (isEntityType(input.name, UPDATE_ENTITY_SUFFIX))
        load(m_Entity[UPDATE], input);
      else if (isEntityType(input.name, ROOT_ENTITY_SUFFIX))
        load(m_Entity[ROOT], input);
    }
  }
  StudyBuilder builder(*m_Study);
  builder.SetApplyStudyUpdates(applyStudyUpdates);
  if (m_Entities) builder.Build(*m_Entities);
  // The version is known only after Build has filled the model.
  if (NeedsUpgrade(m_Study->version())) upgradeFromVersion1_1();
}

void XmlStudyDocWriter::streamRoot(const XmlStudy& study) {
  Entity& root = m_Entity[ROOT];
  StreamRootEntity(root.stream, m_StudyUid, study);
  finish(root);
  root.hasData = true;
}

// Returns true only when the image brought a new series. A skipped image writes nothing. For a new
// series, the series goes to the study stream first, because the image's delta is then formed
// against the template that AddNewSeries returns.
bool XmlStudyDocWriter::addImage(const XmlStudy& study, const XmlSeries& series, const XmlImage& image) {
  const ImageMerge merge =
      BeginImageMerge(*m_Study, study, series, image, m_StudyDuplicateUIDCompareLevel, WRITER);
  if (merge.skip) return false;
  XmlSeries* templateSeries = merge.storedSeries;
  if (!templateSeries) {
    XmlEmitter emitter(m_Entity[STUDY].stream);
    if (!m_Entity[ROOT].hasData) {
      // A document without a root (rebuilt by the upgrade) gets its root and
      // study tags again, as in a study file.
      streamRoot(study);
      streamElements(emitter, study.const_tags().begin(), study.const_tags().end(), false);
    } else {
      // With a root present the study tags are not written again; the incoming ones are compared
      // with the stored ones instead.
      VerifyConsistentPatientData(*m_Study, study, m_StudyDuplicateUIDCompareLevel, WRITER);
    }
    templateSeries = &AddNewSeries(*m_Study, emitter, series, image, merge, MEMORY_TEMPLATE_RULE, WRITER);
  }
  XmlEmitter deltas(m_Entity[IMAGES].stream);
  AddImageDelta(deltas, *templateSeries, image, merge, WRITER);
  return merge.storedSeries == nullptr;
}

bool XmlStudyDocWriter::addImages(const XmlStudy& study) {
  bool result = false;
  try {
    for (auto series = study.beginSeries(); series != study.endSeries(); ++series) {
      for (auto image = series->second->beginImages(); image != series->second->endImages(); ++image) {
        image->second->setType(ImageTypeOf(*image->second));
        // addImage stands left of the || so that it still runs once result is true; the other way
        // round, images after the first new series would be left out.
        result = addImage(study, *series->second, *image->second) || result;
      }
    }
    // The streams are flushed before CurPos is read.
    finish(m_Entity[STUDY]);
    finish(m_Entity[IMAGES]);
    if (m_Entity[STUDY].stream.CurPos() > 0) m_Entity[STUDY].hasData = true;
    if (m_Entity[IMAGES].stream.CurPos() > 0) m_Entity[IMAGES].hasData = true;
  } catch (const std::exception& e) {
    CALPENO_LOG_ID(1854, LM_ERROR, "XmlStudyDocWriter::addImages: Caught Standard Exception: %C.\n", e.what());
    // Goes back to the constructor's input, so merges that succeeded earlier on this writer are
    // dropped too.
    init(true);
    throw;
  }
  return result;
}

// Replays the upgraded study into an empty model. As the reset root has no data, the first new
// series writes root and study tags, and later ones do not.
void XmlStudyDocWriter::upgradeFromVersion1_1() {
  Calpeno::auto_ptr<XmlStudy> upgraded = UpgradedStudy(*m_Study);
  reset(m_Entity[ROOT]);
  reset(m_Entity[STUDY]);
  reset(m_Entity[IMAGES]);
  m_Study.reset(new XmlStudy());
  // addImages would reread the input on failure and so upgrade again; the
  // merge runs here directly and its exceptions end the construction.
  for (auto series = upgraded->beginSeries(); series != upgraded->endSeries(); ++series)
    for (auto image = series->second->beginImages(); image != series->second->endImages(); ++image)
      addImage(*upgraded, *series->second, *image->second);
  m_Study.reset(upgraded.release());
  m_Study->version(CURRENTVERSION);
  finish(m_Entity[ROOT]);
  finish(m_Entity[STUDY]);
  finish(m_Entity[IMAGES]);
}

void XmlStudyDocWriter::mergeMeta(VqkFF& metaFile) {
  StudyDoc::StudyFileDocumentStore store(metaFile);
  mergeMeta(static_cast<IStudyDocumentFile&>(store));
}

// The extension must be exactly ".vqk". A dot before the last slash does not count: "/a.vqk/file"
// has its dot at 2 and its slash at 6, so it throws.
void XmlStudyDocWriter::mergeMeta(IStudyDocumentFile& metaFile) {
  const ACE_CString path = metaFile.GetFilePath();
  const ACE_CString::size_type dot = path.rfind('.');
  const ACE_CString::size_type slash = path.rfind('/');
  const bool hasExtension = dot != ACE_CString::npos && (slash == ACE_CString::npos || dot > slash);
  if (!hasExtension || path.substr(dot) != ".vqk") throw std::runtime_error("Not a meta file!");
  XmlStudy meta;
  StudyBuilder builder(meta);
  builder.SetApplyStudyUpdates(false);
  builder.Build(metaFile);
  addImages(meta);
}

// The caller owns the vector and each entity in it. All four are returned, even those without
// data.
std::vector<XmlZEntity*>* XmlStudyDocWriter::GetXmlZEntities() const {
  std::unique_ptr<std::vector<XmlZEntity*>> entities(new std::vector<XmlZEntity*>());
  try {
    for (int which : {ROOT, STUDY, UPDATE, IMAGES}) {
      const Entity& entity = m_Entity[which];
      entities->push_back(new XmlZEntity(XmlZEntity::Copy(entity.name, entity.stream.Data(),
                                                          static_cast<uint32_t>(entity.stream.CurPos()))));
    }
  } catch (...) {
    for (XmlZEntity* entity : *entities) delete entity;
    throw;
  }
  return entities.release();
}

// Also false when the lock cannot be taken, so false alone does not prove that a series exists.
bool XmlStudyDocWriter::isNew() const {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, m_Mutex, false);
  return m_Study->numberOfSeries() == 0;
}

bool XmlStudyDocWriter::hasSeries(const ACE_CString& seriesUid) const {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, m_Mutex, false);
  return m_Study->hasSeries(seriesUid);
}

bool XmlStudyDocWriter::hasImage(const ACE_CString& seriesUid, const ACE_CString& imageUid) const {
  return HasImage(*m_Study, seriesUid, imageUid, WRITER);
}

}  // namespace XmlStudyDoc
