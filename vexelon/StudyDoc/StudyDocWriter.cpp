/*
 * Keeps a study in memory and in step with four compressed entities of a study file. Opening
 * finishes or drops an interrupted rewrite, attaches a stream to each entity and builds the
 * in-memory study from the file. Adding images merges them into that study while their XML goes
 * through a scratch buffer into the entity streams, whose used sizes are set before the commit.
 * Study updates and the rebuild of old documents fill fresh components, commit, switch the names
 * and attach again. The streams write directly into component memory through an allocator that can
 * grow the component.
 */
#include "vexelon/StudyDoc/StudyDocWriter.h"

#include <ace/Guard_T.h>
#include <ace/Malloc_Allocator.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "basekit/Base/ByteReader.h"
#include "basekit/iostreams/InputMemStream.h"
#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/MultiInputStream.h"
#include "basekit/iostreams/OutputFSStream.h"
#include "basekit/iostreams/OutputMemStream.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/Internals/DocumentMerge.h"
#include "vexelon/StudyDoc/StudyBuilder.h"
#include "vexelon/StudyDoc/StudyDataVerifier.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/StudyDoc/StudyFileDocumentStore.h"
#include "xml/StudyXml/Xml.h"
#include "xml/Writer/XmlAttributes.h"
#include "xml/Writer/XmlEmitter.h"

#include <fcntl.h>
#include <zlib.h>

namespace StudyDoc {

using namespace Internals;

IDocumentComponent::~IDocumentComponent() = default;
bool IDocumentComponent::Superseded() const { return false; }
IDocumentTransaction::~IDocumentTransaction() = default;
IStudyDocumentStore::~IStudyDocumentStore() = default;

const char* const StudyDocWriter::NEW_ENTITY_SUFFIX = ".new";
const char* const StudyDocWriter::SWITCH_SUFFIX = ".switch";
int StudyDocWriter::m_StudyDuplicateUIDCompareLevel = StudyDataVerifier::PATIENT_ID;

namespace {

const char* const WRITER = "StudyDocWriter";
const int LEVEL = 9;
// Indexed like the entities: root, study, images, update. These are starting sizes, since the
// allocator grows a component when its stream needs more.
const uint32_t ALLOCATION[4] = {1024, 20480, 40960, 5120};
const unsigned SCRATCH_SIZE = 10240;
const unsigned DUMP_CHUNK = 49152;

// The uncompressed length of the zlib members that fill data[4, used), or -1
// when they do not inflate cleanly up to exactly that end.
int64_t InflatedLength(const unsigned char* data, uint32_t used) {
  // The inflated bytes are thrown away by overwriting this buffer; only their number matters.
  std::unique_ptr<unsigned char[]> sink(new unsigned char[65536]);
  uint64_t total = 0;
  // Skips the four-byte length prefix. With nothing after it the loop does not run and the length
  // is 0.
  uint32_t offset = 4;
  while (offset < used) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) return -1;
    zs.next_in = const_cast<unsigned char*>(data + offset);
    zs.avail_in = used - offset;
    int result = Z_OK;
    while (result == Z_OK) {
      zs.next_out = sink.get();
      zs.avail_out = 65536;
      result = inflate(&zs, Z_NO_FLUSH);
      // The output buffer is renewed on each turn, so a buffer error with room left can only mean
      // that the input ran out.
      if (result == Z_BUF_ERROR && zs.avail_out != 0) break;  // input ended inside the member
      if (result == Z_BUF_ERROR) result = Z_OK;
    }
    total += zs.total_out;
    // The input left over tells where the next member begins. With 100 bytes used and a first
    // member of 40, 56 remain and the next offset is 44.
    offset = used - zs.avail_in;
    inflateEnd(&zs);
    if (result != Z_STREAM_END) return -1;
  }
  // The prefix has 32 bits, so a larger total cannot be stored in it and is reported like damaged
  // data.
  return total > UINT32_MAX ? -1 : static_cast<int64_t>(total);
}

}  // namespace

// The storage of an entity's compressed stream: the component's own data
// area, grown (inside the running transaction) when the stream needs more.
class StudyDocWriter::ComponentAllocator : public ACE_New_Allocator {
 public:
  ComponentAllocator(IStudyDocumentStore& file, EntityStream& entity) : m_File(file), m_Entity(entity) {}

  void* malloc(size_t size) override {
    // Component sizes are 32-bit, so a larger request is refused before the cast below could cut
    // it short.
    if (size > UINT32_MAX) {
      errno = ENOMEM;
      return nullptr;
    }
    // A request that fits gets the same data area again. With 1024 bytes allocated, a request for
    // 3000 grows the component and gives the data area of the grown one.
    if (m_Entity.component->AllocatedSize() < size) {
      // The stream copies from its old buffer after this call: keep it mapped.
      m_Previous = m_Entity.component;
      m_Entity.component = m_File.Grow(m_Entity.component, static_cast<uint32_t>(size));
      // The grown component is a different object from the one enlisted at the start, so it has to
      // join the transaction itself.
      if (m_Transaction) m_Transaction->Add(m_Entity.component);
    }
    return m_Entity.component->Data();
  }
  void* calloc(size_t, char) override {
    errno = 40;
    return nullptr;
  }
  void* calloc(size_t, size_t, char) override {
    errno = 40;
    return nullptr;
  }
  // Releases only the component kept from the last growth. Any other pointer is ignored, because
  // the entity owns the live component and its memory.
  void free(void* pointer) override {
    if (m_Previous && pointer == m_Previous->Data()) m_Previous.reset();
  }
  void transaction(IDocumentTransaction* transaction) { m_Transaction = transaction; }

 private:
  IStudyDocumentStore& m_File;
  EntityStream& m_Entity;
  DocumentComponentPtr m_Previous;
  IDocumentTransaction* m_Transaction = nullptr;
};

// Sets up names and sizes only; the components are opened or created later by open. The suffixes
// must stand in the order of the entity enum, and the image size of -1 matches no real used size.
StudyDocWriter::StudyDocWriter(const ACE_CString& studyUid, std::unique_ptr<IStudyDocumentStore> file, bool)
    : m_Opened(false), m_StudyUid(studyUid), m_File(std::move(file)), m_ImageUsedSize(-1), m_Upgrading(false) {
  const char* suffixes[4] = {ROOT_ENTITY_SUFFIX, STUDY_ENTITY_SUFFIX, IMAGE_ENTITY_SUFFIX, UPDATE_ENTITY_SUFFIX};
  for (int i = 0; i < 4; ++i) {
    m_Entity[i].name = studyUid + suffixes[i];
    m_Entity[i].allocation = ALLOCATION[i];
  }
}

StudyDocWriter::StudyDocWriter(const ACE_CString& studyUid, Calpeno::auto_ptr<VqkFF> file, bool unused)
    : StudyDocWriter(studyUid, std::unique_ptr<IStudyDocumentStore>(new StudyFileDocumentStore(std::move(file))),
                     unused) {}

StudyDocWriter::~StudyDocWriter() {
  for (EntityStream& entity : m_Entity) {
    // Each stream is closed in its own try block, so a failure neither leaves the destructor nor
    // keeps the other streams from being closed. Entities that were never attached have no
    // allocator and are skipped.
    try {
      if (entity.allocator) entity.stream.Close();
    } catch (const std::exception&) {
    }
  }
}

// --- entity primitives ---

bool StudyDocWriter::attach(EntityStream& entity, const DocumentComponentPtr& component) {
  // The old stream still works through the old allocator and component, so it is closed before
  // either is replaced.
  if (entity.allocator) entity.stream.Close();
  entity.component = component;
  entity.allocator.reset(new ComponentAllocator(*m_File, entity));
  // The used size is the starting position, so new data goes behind what the component already
  // holds. The result tells whether there was any.
  entity.stream.Init(entity.component->AllocatedSize(), static_cast<long>(entity.component->UsedSize()),
                     entity.allocator.get(), LEVEL);
  return entity.component->UsedSize() > 0;
}

void StudyDocWriter::enlist(EntityStream& entity, IDocumentTransaction& transaction) {
  // The allocator keeps the transaction so that a component grown later is added too. The entity
  // must be attached first, or there is no allocator.
  entity.allocator->transaction(&transaction);
  transaction.Add(entity.component);
}

void StudyDocWriter::finish(EntityStream& entity) {
  // The flush comes first, since the position read on the next line becomes the used size and has
  // to cover the flushed bytes.
  entity.stream.Flush();
  entity.component->SetUsedSize(static_cast<uint32_t>(entity.stream.CurPos()));
}

void StudyDocWriter::append(EntityStream& entity, OutputMemStream& scratch) {
  entity.stream.WriteBytes(scratch.Data(), scratch.CurPos());
}

// --- rewrites: new components, then a marked switch of names ---

void StudyDocWriter::switchEntities(const std::vector<int>& which) {
  const ACE_CString marker = m_StudyUid + SWITCH_SUFFIX;
  // The marker is created before the first name changes and deleted after the last, so a stop
  // anywhere between is recognised by completeSwitch.
  m_File->CreateComponent(marker, 16);
  for (int index : which) {
    const ACE_CString& name = m_Entity[index].name;
    // Between this delete and the rename the entity has no component under its own name; only the
    // marker tells that the new one is to take its place.
    if (m_File->HasComponent(name)) m_File->DeleteComponent(name);
    m_File->RenameComponent(name + NEW_ENTITY_SUFFIX, name);
  }
  m_File->DeleteComponent(marker);
}

// After an interrupted rewrite: with the marker the new entities were
// committed, so the switch is completed; without it they are dropped.
void StudyDocWriter::completeSwitch() {
  const ACE_CString marker = m_StudyUid + SWITCH_SUFFIX;
  const bool switching = m_File->HasComponent(marker);
  for (EntityStream& entity : m_Entity) {
    const ACE_CString fresh = entity.name + NEW_ENTITY_SUFFIX;
    // No new component means that this entity was not being rewritten or had already been
    // switched.
    if (!m_File->HasComponent(fresh)) continue;
    if (switching) {
      // The old component may be gone already, if the switch stopped between its delete and the
      // rename.
      if (m_File->HasComponent(entity.name)) m_File->DeleteComponent(entity.name);
      m_File->RenameComponent(fresh, entity.name);
    } else {
      m_File->DeleteComponent(fresh);
    }
  }
  // The marker goes last, so if this run is interrupted as well, the next one can carry on.
  if (switching) m_File->DeleteComponent(marker);
}

// --- reading ---

// An append stopped between writing its bytes and setting the used size
// leaves a length prefix that counts bytes beyond the used size (the prefix
// is rewritten in place at every flush). The members up to the used size are
// complete, so the prefix is set back to what they hold.
void StudyDocWriter::repairLengthPrefix(const DocumentComponentPtr& component) {
  const uint32_t used = component->UsedSize();
  // Fewer than four bytes cannot hold a prefix; a newly created, empty component ends here.
  if (used < 4) return;
  unsigned char* data = reinterpret_cast<unsigned char*>(component->Data());
  const uint32_t stated = Calpeno::LittleEndian::Load32(data);
  const int64_t actual = InflatedLength(data, used);
  // Data that does not inflate to its exact end is left untouched, as no correct length can be
  // derived from it. Otherwise a prefix of 5000 over members holding 4200 bytes is set to 4200.
  if (actual < 0 || static_cast<uint32_t>(actual) == stated) return;
  CALPENO_LOG(LM_WARNING, "StudyDocWriter::init: the length prefix of a document entity of %C says %u, its data %u; "
              "repaired.\n", m_StudyUid.c_str(), stated, static_cast<uint32_t>(actual));
  std::unique_ptr<IDocumentTransaction> transaction = m_File->BeginTransaction(2);
  transaction->Add(component);
  Calpeno::LittleEndian::Store32(data, static_cast<uint32_t>(actual));
  component->SetUsedSize(used);  // renews the component's checksum
  transaction->Commit();
}

void StudyDocWriter::init(bool applyStudyUpdates) {
  // Must come before the loop below, which creates an empty component for each name it does not
  // find and would do so for an entity caught in the middle of a switch.
  completeSwitch();
  m_Study.reset(new XmlStudy());
  bool hasDocument = false;
  for (int i = 0; i < 4; ++i) {
    EntityStream& entity = m_Entity[i];
    const DocumentComponentPtr component = m_File->HasComponent(entity.name)
                                               ? m_File->OpenComponent(entity.name)
                                               : m_File->CreateComponent(entity.name, entity.allocation);
    repairLengthPrefix(component);
    const bool hasData = attach(entity, component);
    // The update entity does not count: an update alone, with root, study and images empty, is no
    // document to build.
    if (i != UPDATE) hasDocument = hasDocument || hasData;
  }
  if (hasDocument) {
    StudyBuilder builder(*m_Study);
    builder.SetApplyStudyUpdates(applyStudyUpdates);
    builder.Build(*m_File);
    // The old form is rewritten at once, so that later appends go into entities of the current
    // form.
    if (NeedsUpgrade(m_Study->version())) upgradeFromVersion1_1();
  }
  // Later calls of addImages compare against this size to notice another writer.
  m_ImageUsedSize = m_Entity[IMAGES].component->UsedSize();
}

int StudyDocWriter::open(bool applyStudyUpdates) {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, m_Mutex, 0);
  if (m_Opened) return 0;
  // Held until the function returns and never committed here. The opened flag is set only after
  // init succeeds, so an open that threw can be tried again.
  std::unique_ptr<IDocumentTransaction> transaction = m_File->BeginTransaction(0);
  init(applyStudyUpdates);
  m_Opened = true;
  return 0;
}

// --- merging ---

void StudyDocWriter::streamRoot(const XmlStudy& study, IDocumentTransaction& transaction) {
  EntityStream& root = m_Entity[ROOT];
  // The root is enlisted here and not in addImages, because it is written only when a document is
  // begun.
  enlist(root, transaction);
  StreamRootEntity(root.stream, m_StudyUid, study);
  finish(root);
}

bool StudyDocWriter::addImage(const XmlStudy& study, const XmlSeries& series, const XmlImage& image,
                              IDocumentTransaction& transaction, OutputMemStream& scratch) {
  const ImageMerge merge =
      BeginImageMerge(*m_Study, study, series, image, m_StudyDuplicateUIDCompareLevel, WRITER);
  // A skipped image writes nothing and does not count as a new series.
  if (merge.skip) return false;
  XmlSeries* templateSeries = merge.storedSeries;
  if (!templateSeries) {
    scratch.Reset();
    XmlEmitter emitter(scratch);
    // An empty root entity marks a new document. Study tags go into the same scratch buffer as the
    // first series, so they precede it in the study entity.
    if (m_Entity[ROOT].component->UsedSize() == 0) {
      // A new document: the root entity, and the study tags first in the study entity.
      streamRoot(study, transaction);
      streamElements(emitter, study.const_tags().begin(), study.const_tags().end(), false);
      const SOS::MultiElementValue& tags = study.const_tags();
      for (auto it = tags.beginNoSort(); it != tags.endNoSort(); ++it) {
        // The in-memory study gets its own copies, as the incoming study keeps its elements.
        ElementPtr copy((*it)->clone());
        m_Study->addTag(copy);
      }
    } else {
      VerifyConsistentPatientData(*m_Study, study, m_StudyDuplicateUIDCompareLevel, WRITER);
    }
    templateSeries = &AddNewSeries(*m_Study, emitter, series, image, merge, FILE_TEMPLATE_RULE, WRITER);
    append(m_Entity[STUDY], scratch);
  }
  // The buffer may still hold the series text just appended to the study entity, which must not
  // reach the images entity again.
  scratch.Reset();
  {
    XmlEmitter deltas(scratch);
    AddImageDelta(deltas, *templateSeries, image, merge, WRITER);
  }
  append(m_Entity[IMAGES], scratch);
  // True only for an image that opened a new series; an image added to a stored series gives
  // false.
  return merge.storedSeries == nullptr;
}

void StudyDocWriter::requireOpen() const {
  if (!m_Study) throw std::logic_error("StudyDocWriter: open the writer first");
}

bool StudyDocWriter::addImages(const XmlStudy& study) {
  requireOpen();
  std::unique_ptr<IDocumentTransaction> transaction = m_File->BeginTransaction(2);
  bool result = false;
  try {
    // Another writer appended (used size) or grew the images entity (the
    // object held here is no longer the live one).
    if (m_Entity[IMAGES].component->Superseded() ||
        static_cast<int64_t>(m_Entity[IMAGES].component->UsedSize()) != m_ImageUsedSize) {
      CALPENO_LOG_ID(1855, LM_CRITICAL, "StudyDocWriter::addImages: File %C has been modified by another thread/process.\n",
                     m_StudyUid.c_str());
      // Reads the document again, so that the merge below works on what the other writer stored
      // and the streams continue at the current end.
      init(true);
    }
    enlist(m_Entity[STUDY], *transaction);
    enlist(m_Entity[IMAGES], *transaction);
    OutputMemStream scratch(SCRATCH_SIZE, 0, nullptr);
    for (auto series = study.beginSeries(); series != study.endSeries(); ++series) {
      for (auto image = series->second->beginImages(); image != series->second->endImages(); ++image) {
        image->second->setType(ImageTypeOf(*image->second));
        // The call stands left of the "or" so that it runs for each image; the other way round,
        // merging would stop after the first new series.
        result = addImage(study, *series->second, *image->second, *transaction, scratch) || result;
      }
    }
    // Both used sizes are set before the commit, so that a new series and its image deltas are
    // committed together.
    finish(m_Entity[STUDY]);
    finish(m_Entity[IMAGES]);
    transaction->Commit();
    m_ImageUsedSize = m_Entity[IMAGES].component->UsedSize();
  } catch (const std::exception& e) {
    CALPENO_LOG_ID(1854, LM_ERROR, "StudyDocWriter::addImages: Caught Standard Exception: %C.\n", e.what());
    // The in-memory study may already hold images whose bytes were not committed, so it is read
    // again from the file before the exception goes on.
    if (!m_Upgrading) init(true);  // the rebuild reports to its own caller instead
    throw;
  } catch (...) {
    CALPENO_LOG_ID(1854, LM_ERROR, "StudyDocWriter::addImages: Caught Unhandled Exception: \n");
    if (!m_Upgrading) init(true);
    throw;
  }
  return result;
}

// --- updates ---

namespace {

// Takes the update's tags into the stored update `local`; true when one
// that the update entity can hold changed.
bool MergeUpdateTags(const XmlStudy& update, XmlStudy& local) {
  bool changed = false;
  const SOS::MultiElementValue& tags = update.const_tags();
  for (auto it = tags.beginNoSort(); it != tags.endNoSort(); ++it) {
    // A tag that is stored with the same key and an equal value is left out, so repeating an
    // update reports no change.
    const SOS::Element* stored = local.getpSingletonTag((*it)->key());
    if (stored && stored->key() == (*it)->key() && stored->hasValue() && (*it)->hasValue() &&
        stored->value() == (*it)->value())
      continue;
    ElementPtr copy((*it)->clone());
    local.addSingletonTag(copy, true);
    // Only a tag the update entity can hold counts as a change.
    if (!copy.get()) changed = true;
  }
  return changed;
}

}  // namespace

bool StudyDocWriter::updateStudy(const XmlStudy& update, const ACE_CString& user) {
  requireOpen();
  XmlStudy local;
  char lastTime[32] = "";
  char thisTime[32] = "";
  // One lock from reading the stored update to switching in the new one, so
  // an update written by another process in between is not lost.
  std::unique_ptr<IDocumentTransaction> writing = m_File->BeginTransaction(2);
  {
    // The inner transaction ends with this block, while the outer one stays until the function
    // returns, also on the early returns.
    std::unique_ptr<IDocumentTransaction> reading = m_File->BeginTransaction(0);
    try {
      EntityStream& entity = m_Entity[UPDATE];
      // The live update entity: another writer may have replaced it.
      if (entity.component->Superseded() && m_File->HasComponent(entity.name))
        attach(entity, m_File->OpenComponent(entity.name));
      if (entity.component->UsedSize() > 0) {
        StudyBuilder builder(local);
        builder.SetBuildImageLevel(false);
        // The stored entity has no enclosing element of its own, so one is put around it by
        // joining three streams into a single XML document.
        InputMemStream open("<StudyUpdate>");
        InputZMemStream body(entity.component->Data(), entity.component->UsedSize());
        InputMemStream close("</StudyUpdate>");
        MultiInputStream stream;
        stream.AddStream(open);
        stream.AddStream(body);
        stream.AddStream(close);
        builder.Build(stream);
      }
      local.getLastUpdateTime().ToString(lastTime);
      update.getLastUpdateTime().ToString(thisTime);
      CALPENO_LOG(LM_DEBUG, "StudyDocWriter::updateStudy: Last update time: %C, this updateTime: %C\n", lastTime,
                  thisTime);
      // Only a strictly older update is dropped. One with the same time goes on to the tag
      // comparison, which decides whether it brings anything new.
      if (update.getLastUpdateTime() < local.getLastUpdateTime()) {
        CALPENO_LOG(LM_DEBUG,
                    "StudyDocWriter::updateStudy: The update in the study is more recent than the update being "
                    "applied, discarding the update.\n");
        return false;
      }
      if (!MergeUpdateTags(update, local)) {
        CALPENO_LOG(LM_DEBUG, "StudyDocWriter::updateStudy: Received duplicate update. Discarding it.");
        return false;
      }
    } catch (const std::exception& e) {
      CALPENO_LOG(LM_DEBUG, "StudyDocWriter::updateStudy: Caught Standard Exception: %C\n", e.what());
      throw;
    }
  }
  // The new update entity goes into a new component; the names switch after the commit.
  EntityStream& entity = m_Entity[UPDATE];
  const ACE_CString fresh = entity.name + NEW_ENTITY_SUFFIX;
  // A new component left from an attempt that did not reach its switch would be in the way of the
  // one created next.
  if (m_File->HasComponent(fresh)) m_File->DeleteComponent(fresh);
  attach(entity, m_File->CreateComponent(fresh, entity.allocation));
  enlist(entity, *writing);
  {
    XmlEmitter emitter(entity.stream);
    XmlAttributes attributes;
    attributes.push(Xml::DateTimeCh, "CDATA", thisTime);
    attributes.push(Xml::UserNameCh, "CDATA", user.c_str());
    emitter.startElement(Xml::StudyDeltaCh, attributes, true);
    // The new entity replaces the old one, so it is written from the merged tags: those of the
    // stored update as well as those just received.
    const SOS::MultiElementValue& tags = local.const_tags();
    for (auto it = tags.begin(); it != tags.end(); ++it) {
      if ((*it)->hasValue())
        streamDifference(emitter, (*it)->value(), TagNumberOfKey((*it)->key()), Xml::ChangeOpCh, ACE_CString());
    }
    emitter.endElement(Xml::StudyDeltaCh, true);
  }
  finish(entity);
  writing->Commit();
  // The stream was attached to the component under its ".new" name, so after the switch the entity
  // is opened and attached again under its final name.
  switchEntities({UPDATE});
  attach(entity, m_File->OpenComponent(entity.name));
  return true;
}

// --- the "1.0"/"1.1" rebuild ---

void StudyDocWriter::upgradeFromVersion1_1() {
  Calpeno::auto_ptr<XmlStudy> upgraded = UpgradedStudy(*m_Study);  // throws before anything changes
  std::unique_ptr<IDocumentTransaction> transaction = m_File->BeginTransaction(2);
  // The update entity is not part of the rebuild and keeps its component.
  const std::vector<int> rewritten = {ROOT, STUDY, IMAGES};
  for (int index : rewritten) {
    EntityStream& entity = m_Entity[index];
    const ACE_CString fresh = entity.name + NEW_ENTITY_SUFFIX;
    if (m_File->HasComponent(fresh)) m_File->DeleteComponent(fresh);
    attach(entity, m_File->CreateComponent(fresh, entity.allocation));
    enlist(entity, *transaction);
  }
  // Matches the still empty images component. A different value would make addImages see a foreign
  // change and call init, which drops the new components because no marker exists yet.
  m_ImageUsedSize = 0;
  // With an empty study and an empty root entity, addImages treats the upgraded study as a new
  // document and writes all three entities.
  m_Study.reset(new XmlStudy());
  // Keeps the exception handlers of addImages from calling init, which would read the old document
  // and start this rebuild again from within itself.
  m_Upgrading = true;
  try {
    addImages(*upgraded);
  } catch (...) {
    m_Upgrading = false;
    throw;
  }
  m_Upgrading = false;
  // The complete upgraded study takes the place of the one addImages put together while writing.
  m_Study.reset(upgraded.release());
  m_Study->version(CURRENTVERSION);
  transaction->Commit();
  // Switched only after the commit, so the old entities keep their names until the new ones are
  // complete.
  switchEntities(rewritten);
  for (int index : rewritten) attach(m_Entity[index], m_File->OpenComponent(m_Entity[index].name));
  m_ImageUsedSize = m_Entity[IMAGES].component->UsedSize();
}

// --- meta files, queries, dump ---

void StudyDocWriter::mergeMeta(VqkFF& metaFile) {
  StudyFileDocumentStore store(metaFile);
  mergeMeta(static_cast<IStudyDocumentStore&>(store));
}

void StudyDocWriter::mergeMeta(IStudyDocumentStore& metaFile) {
  requireOpen();
  const ACE_CString path = metaFile.GetFilePath();
  const ACE_CString::size_type dot = path.rfind('.');
  const ACE_CString::size_type slash = path.rfind('/');
  // The dot must come after the last slash, or it belongs to a folder: "/a.vqk/b" has no
  // extension, while "/a/b.vqk" has one. The comparison with ".vqk" is exact, including case.
  const bool hasExtension = dot != ACE_CString::npos && (slash == ACE_CString::npos || dot > slash);
  if (!hasExtension || path.substr(dot) != ".vqk") throw std::runtime_error("Not a meta file!");
  // The components are merged into the file first; the images are then read from the meta file and
  // take the normal path through addImages.
  m_File->Merge(metaFile);
  XmlStudy meta;
  StudyBuilder builder(meta);
  builder.SetApplyStudyUpdates(false);
  builder.Build(metaFile);
  addImages(meta);
}

bool StudyDocWriter::isNew() const {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, m_Mutex, false);
  // Also true before open, when no study has been read yet.
  return !m_Study || m_Study->numberOfSeries() == 0;
}

bool StudyDocWriter::hasSeries(const ACE_CString& seriesUid) const {
  ACE_GUARD_RETURN(ACE_Recursive_Thread_Mutex, guard, m_Mutex, false);
  return m_Study && m_Study->hasSeries(seriesUid);
}

bool StudyDocWriter::hasImage(const ACE_CString& seriesUid, const ACE_CString& imageUid) const {
  return m_Study && HasImage(*m_Study, seriesUid, imageUid, WRITER);
}

void StudyDocWriter::dump(const ACE_CString& folder) const {
  for (int index : {ROOT, STUDY, IMAGES}) {
    const EntityStream& entity = m_Entity[index];
    // Entity names come from the study UID, which is outside data.
    if (entity.name.find('/') != ACE_CString::npos || entity.name.find("..") != ACE_CString::npos)
      throw std::runtime_error("StudyDocWriter::dump: the study UID is no file name");
    // Before open no entity has a component, so no file is written.
    if (!entity.component) continue;
    OutputFSStream file;
    file.Open(folder + "/" + entity.name, O_RDWR | O_CREAT | O_TRUNC);
    // An entity without data still leaves an empty file, and an older file of the same name is cut
    // to nothing by the open flags.
    if (entity.component->UsedSize() > 0) {
      InputZMemStream in(entity.component->Data(), entity.component->UsedSize());
      std::unique_ptr<char[]> chunk(new char[DUMP_CHUNK]);
      unsigned long read;
      while ((read = in.ReadBytes(chunk.get(), DUMP_CHUNK)) > 0) file.WriteBytes(chunk.get(), read);
    }
    file.Close();
  }
}

}  // namespace StudyDoc
