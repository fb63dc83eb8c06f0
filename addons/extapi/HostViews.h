// The host's view objects that the launch context and the exam menu read:
// an exam of the session, a canvas page with its shelves and an image
// window. The viewer implements the page and the window, and may derive its
// own exams; the library only asks them for identifiers. An exam a browser
// page selected is made here from its exam query record.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "soloframe/Framework/Records.h"

class BaseCanvasPage;

// An exam as the session's services know it, over its exam query record.
class SExam {
 public:
  SExam() = default;
  explicit SExam(ExamQueryRecord record) : record_(std::move(record)) {}
  virtual ~SExam() = default;
  // The key the session's services and the canvas page know the exam by.
  virtual std::string GetKey() const { return record_.GetExamKey(); }
  virtual std::string GetPatientKey() const { return record_.GetPatientKey(); }
  // The leading decimal number of the record's image availability; 0 when
  // it has none.
  virtual int GetImageAvailability() const {
    const long value = std::strtol(record_.GetField(ExamQueryRecord::kImageAvailability).c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
  }
  const ExamQueryRecord& GetRecord() const { return record_; }

 private:
  ExamQueryRecord record_;
};

// A canvas page: the shelves on which image windows stand.
class BaseCanvasPage {
 public:
  virtual ~BaseCanvasPage() = default;
  // The page's identifier string.
  virtual std::string GetID() const = 0;
  // The shelf that shows the exam of this key; "" when none.
  virtual std::string GetShelfIDOfExam(const std::string& examKey) const = 0;
  // The shelf at a window's shelf position; "" when none.
  virtual std::string GetShelfIDAt(int shelfPosition) const = 0;
};

// An image window: what its image model shows and where it stands.
class BaseImageWnd {
 public:
  virtual ~BaseImageWnd() = default;
  // The study identifier of the window's image model.
  virtual std::string GetStudyID() const = 0;
  // The series identifier of the image model's series.
  virtual std::string GetSeriesID() const = 0;
  // The identifier of the image the image model returns.
  virtual std::string GetImageID() const = 0;
  // The window's own canvas page.
  virtual BaseCanvasPage& GetCanvasPage() const = 0;
  virtual int GetShelfPosition() const = 0;
};
