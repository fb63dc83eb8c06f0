/*
 * Collects studies, series, images and shelves from the host's objects and writes them as one XML
 * text. Each public function fills a fresh ContextBuilder and then calls its Write, so no state is
 * kept between calls. The order of filling matters, because the first study added becomes the
 * active one in the output. Windows are merged into the studies already present, and a study
 * listed without series stands for the whole study.
 */
#include "addons/extapi/LaunchContext.h"

#include <algorithm>
#include <exception>

#include "addons/extapi/Internals/Utf8XmlWriter.h"
#include "soloframe/Framework/Records.h"
#include "soloframe/Framework/Session.h"

namespace {

struct SeriesContext {
  std::string seriesID;
  std::vector<std::string> imageIDs;
};

struct StudyContext {
  std::string studyID;
  std::vector<SeriesContext> series;  // empty: the whole study
};

class ContextBuilder {
 public:
  // Used where the source may name a study repeatedly; the first mention fixes its position.
  void AddStudyOnce(const std::string& studyID) {
    if (FindStudy(studyID) == nullptr) studies_.push_back({studyID, {}});
  }
  void AddStudy(const std::string& studyID) { studies_.push_back({studyID, {}}); }

  // Empty ids are dropped and repeated ones ignored, so shelves keep the order in which they were
  // first seen.
  void AddShelf(const std::string& shelfID) {
    if (shelfID.empty() || std::find(shelves_.begin(), shelves_.end(), shelfID) != shelves_.end()) return;
    shelves_.push_back(shelfID);
  }

  // Adds the window's image at the deepest level that is still new. Windows showing study S1 with
  // series A image 1, series A image 2 and series B image 3 end as one study S1 holding A with
  // images 1 and 2, and B with image 3. A repeated image changes nothing.
  void MergeWindow(const BaseImageWnd& window) {
    const std::string studyID = window.GetStudyID();
    const std::string seriesID = window.GetSeriesID();
    const std::string imageID = window.GetImageID();
    StudyContext* study = FindStudy(studyID);
    if (study == nullptr) {
      studies_.push_back({studyID, {{seriesID, {imageID}}}});
      return;
    }
    if (study->series.empty()) return;  // listed as a whole study: not narrowed
    auto series = std::find_if(study->series.begin(), study->series.end(),
                               [&](const SeriesContext& s) { return s.seriesID == seriesID; });
    if (series == study->series.end()) {
      study->series.push_back({seriesID, {imageID}});
    } else if (!series->imageIDs.empty() &&
               std::find(series->imageIDs.begin(), series->imageIDs.end(), imageID) == series->imageIDs.end()) {
      series->imageIDs.push_back(imageID);
    }
  }

  void AddWindowShelf(const BaseImageWnd& window) {
    AddShelf(window.GetCanvasPage().GetShelfIDAt(window.GetShelfPosition()));
  }

  bool HasStudies() const { return !studies_.empty(); }

  // The activation part repeats the front study with its first series and first image, so whatever
  // was added first is what gets announced as active. A study listed as a whole yields only its
  // StudyID there.
  std::string Write(const BaseCanvasPage& page) const {
    if (studies_.empty()) return std::string();
    Utf8XmlWriter xml;
    xml.Open("LaunchContext");
    xml.Open("ActivationContext");
    const StudyContext& active = studies_.front();
    xml.Text("StudyID", active.studyID);
    if (!active.series.empty()) {
      xml.Text("SerieID", active.series.front().seriesID);
      if (!active.series.front().imageIDs.empty()) xml.Text("ImageID", active.series.front().imageIDs.front());
    }
    xml.Close("ActivationContext");
    xml.Open("DataContext");
    for (const StudyContext& study : studies_) {
      xml.Open("Study");
      xml.Text("StudyID", study.studyID);
      for (const SeriesContext& series : study.series) {
        xml.Open("Series");
        xml.Text("SerieID", series.seriesID);
        for (const std::string& image : series.imageIDs) xml.Text("ImageID", image);
        xml.Close("Series");
      }
      xml.Close("Study");
    }
    xml.Close("DataContext");
    xml.Open("UIContext");
    xml.Text("CanvasPageID", page.GetID());
    for (const std::string& shelf : shelves_) xml.Text("ShelfID", shelf);
    xml.Close("UIContext");
    xml.Close("LaunchContext");
    return xml.Result();
  }

 private:
  // The pointer leads into studies_ and is valid only until the next study is added, since growing
  // the vector may move its elements.
  StudyContext* FindStudy(const std::string& studyID) {
    auto study = std::find_if(studies_.begin(), studies_.end(),
                              [&](const StudyContext& s) { return s.studyID == studyID; });
    return study == studies_.end() ? nullptr : &*study;
  }

  std::vector<StudyContext> studies_;  // the first is the active one
  std::vector<std::string> shelves_;
};

std::string OfWindowsOnPage(BaseImageWnd& active, const std::vector<BaseImageWnd*>& windows) {
  BaseCanvasPage& page = active.GetCanvasPage();
  ContextBuilder context;
  // The active window is merged before the others so that its study, series and image come out in
  // front. It may appear again in the list, where merging it adds nothing.
  context.MergeWindow(active);
  context.AddWindowShelf(active);
  for (BaseImageWnd* window : windows) {
    if (window == nullptr) continue;
    context.MergeWindow(*window);
    // Windows on other pages still contribute their images, but their shelves do not belong to the
    // page being written.
    if (&window->GetCanvasPage() == &page) context.AddWindowShelf(*window);
  }
  return context.Write(page);
}

}  // namespace

namespace LaunchContext {

std::string OfExam(SExam& exam, BaseCanvasPage& page) {
  ContextBuilder context;
  const std::string key = exam.GetKey();
  std::vector<StudyKeys> locations;
  // Without a session the list stays empty, and Write then gives "".
  if (Session* session = Session::Instance()) {
    try {
      session->GetStudyLocationProxyService().GetStudyLocationsByExam(key, locations);
    } catch (const std::exception&) {
      // The locations appended before the failure are used.
    }
  }
  // An exam can be stored in several locations under the same study, which should be listed once.
  for (const StudyKeys& location : locations) context.AddStudyOnce(location.GetFirstKey());
  context.AddShelf(page.GetShelfIDOfExam(key));
  return context.Write(page);
}

std::string OfExamAndWindows(Exam& exam, std::vector<BaseImageWnd*>& windows, BaseCanvasPage& page) {
  const std::vector<VexelonStudyRef> studies = exam.GetStudyRefs();
  if (studies.empty()) return std::string();
  ContextBuilder context;
  // These studies go in without series before any window is merged, so a window showing one of
  // them does not narrow it, while a window on a different study appends that study with its
  // series and image.
  for (const VexelonStudyRef& study : studies) context.AddStudy(study.GetStudyID());
  context.AddShelf(page.GetShelfIDOfExam(exam.GetExamKey()));
  for (BaseImageWnd* window : windows) {
    if (window == nullptr) continue;
    context.MergeWindow(*window);
    if (&window->GetCanvasPage() == &page) context.AddWindowShelf(*window);
  }
  return context.Write(page);
}

std::string OfWindows(BaseImageWnd& window, std::vector<BaseImageWnd*>& windows) {
  return OfWindowsOnPage(window, windows);
}

// An empty list leaves just the active window's own study, series, image and shelf.
std::string OfWindow(BaseImageWnd& window) { return OfWindowsOnPage(window, {}); }

}  // namespace LaunchContext
