// StudyBuilder: reads a stored study document into the model.
//
// The document comes as one self-contained stream, as a vector of compressed
// entities (root, study, images and update; see StudyDocCommon.h), or from a
// study file. The entities are registered in an entity directory and the root
// is parsed with a StudyHandler; entities are inflated while they are parsed.
//
// Options: without the image level the images entity is skipped (series and
// templates only); without study updates the update entity reads as empty;
// discarding image tags keeps only each image's SOP Instance UID.
//
// A document that is not well-formed throws XmlException::ParserError after
// the parse; state machine errors (std::runtime_error) and model exceptions
// propagate. The model keeps what was read before the error. One thread per
// builder; a builder can be used again.
#pragma once

#include "vexelon/StudyDoc/IStudyDocumentFile.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/VexelonExport.h"

class InputStream;
class VqkFF;
class XmlInputSource;
class XmlEntityDirectory;

namespace StudyDoc {

class VEXELON_EXPORT StudyBuilder {
 public:
  explicit StudyBuilder(XmlStudy& study);
  ~StudyBuilder();
  StudyBuilder(const StudyBuilder&) = delete;
  StudyBuilder& operator=(const StudyBuilder&) = delete;

  void SetBuildImageLevel(bool build) { m_BuildImageLevel = build; }
  void SetApplyStudyUpdates(bool apply) { m_ApplyStudyUpdates = apply; }
  void SetDiscardImageTags(bool discard) { m_DiscardImageTags = discard; }

  // One self-contained document (no external entities).
  void Build(InputStream& stream);
  // The compressed entities of one document; nothing happens for none. The
  // root is the first entity named like none of the others. Without the
  // image level a root is generated instead.
  void Build(const XmlZEntities& entities);
  // The document of a study file.
  void Build(IStudyDocumentFile& file);
  // The document of an open study file, read under its lock.
  void Build(VqkFF& file);

 private:
  void Build(XmlInputSource& source, XmlEntityDirectory& directory);

  bool m_BuildImageLevel;
  bool m_ApplyStudyUpdates;
  bool m_DiscardImageTags;
  XmlStudy* m_Study;
};

}  // namespace StudyDoc
