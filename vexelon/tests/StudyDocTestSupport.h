// Helpers shared by the study document suites: a temporary folder that is
// removed with its content, and whole-file reads.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "vexelon/StudyDoc/XmlStudy.h"

namespace StudyDocTest {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "studydoc-XXXXXX").string();
    path_ = mkdtemp(&pattern[0]) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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

}  // namespace StudyDocTest
