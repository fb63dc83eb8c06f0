// Helpers shared by the study document suites: incoming studies for the
// writers and stored entities. Temporary folders and whole-file reads come
// from the shared test kit.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "basekit/iostreams/OutputZMemStream.h"
#include "vexelon/StudyDoc/XmlStudy.h"

namespace StudyDocTest {

inline StudyDoc::ElementPtr Single(const std::string& key, const std::string& text) {
  return StudyDoc::ElementPtr(new SOS::Element(ACE_CString(key.c_str()), ACE_CString(text.c_str()), -1));
}

// An incoming study for the writers: the study UID and a patient id, one
// series (modality CT) whose images get the tags given.
struct Incoming {
  StudyDoc::XmlStudy study;
  StudyDoc::XmlSeries* series = nullptr;
  Incoming(const char* studyUid, const char* seriesUid, const char* patientId = "P1") {
    StudyDoc::ElementPtr uid = Single("0020000d", studyUid);
    study.addTag(uid);
    StudyDoc::ElementPtr id = Single("00100020", patientId);
    study.addTag(id);
    Calpeno::auto_ptr<StudyDoc::XmlSeries> owned(new StudyDoc::XmlSeries());
    StudyDoc::ElementPtr modality = Single("00080060", "CT");
    owned->addTag(modality);
    series = owned.get();
    study.addSeries(seriesUid, owned);
  }
  StudyDoc::XmlImage& image(const std::string& uid, const std::map<std::string, std::string>& tags) {
    Calpeno::auto_ptr<StudyDoc::XmlImage> image(new StudyDoc::XmlImage(*series));
    for (const auto& tag : tags) {
      StudyDoc::ElementPtr element = Single(tag.first, tag.second);
      image->addTag(element);
    }
    StudyDoc::XmlImage& raw = *image;
    series->addImage(uid.c_str(), image);
    return raw;
  }
};

// One zlib member at level 9, as the writers store an entity.
inline std::string Compressed(const std::string& text) {
  OutputZMemStream out(1024, 0, nullptr, 9);
  out.WriteBytes(text.data(), text.size());
  out.Flush();
  return std::string(reinterpret_cast<const char*>(out.Data()), out.CurPos());
}

// The entities (name, text) of a "1.1" document of the study whose study
// tags hold an image-level tag (00280010 = 64): series 1.1 with image 1.1.1.
inline std::vector<std::pair<std::string, std::string>> Version11Document(const std::string& uid) {
  const std::string root =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE CalpenoStudy [\r\n<!ENTITY _Study.xml SYSTEM \"" + uid +
      "_Study.xml\">\r\n<!ENTITY _Images.xml SYSTEM \"" + uid +
      "_Images.xml\">\r\n]><CalpenoStudyDocument version=\"1.1\"><study name=\"" + uid +
      "\" parent=\"\" nbE=\"0\">&_Study.xml;\r\n</study>&_Images.xml;\r\n</CalpenoStudyDocument>";
  const std::string study = "<element tag=\"0020000d\" val=\"" + uid +
                            "\"></element><element tag=\"00280010\" val=\"64\"></element>"
                            "<series name=\"1.1\"><element tag=\"0020000e\" val=\"1.1\"></element>"
                            "<template></template></series>";
  const std::string images =
      "<idelta parent=\"1.1\"><diff op=\"*\" tag=\"00080018\" val=\"1.1.1\"></diff></idelta>";
  return {{uid + ".xml", root}, {uid + "_Study.xml", study}, {uid + "_Images.xml", images}};
}

}  // namespace StudyDocTest
