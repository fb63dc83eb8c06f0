// The launch-context XML: what the user is looking at when an outside
// application is launched (the studies, series and images involved, the
// active one first, the canvas page and its shelves), built afresh from the
// host's objects on each call.
//
// "" when no study is involved: no element is written at all. An Exam is
// found on its page's shelves by its exam key (Exam::GetExamKey). Texts are
// UTF-8, escaped.
#pragma once

#include <string>
#include <vector>

#include "addons/extapi/ExtapiExport.h"
#include "addons/extapi/HostViews.h"

class Exam;

namespace LaunchContext {

// The studies the session's study-location service lists for the exam (a
// failure of the service leaves the studies found so far) and the exam's
// shelf.
EXTAPI_EXPORT std::string OfExam(SExam& exam, BaseCanvasPage& page);
// The exam's studies, each as a whole, then the windows' studies, series and
// images; the shelves of the exam and of the windows on the page. "" for an
// exam without studies, whatever the windows.
EXTAPI_EXPORT std::string OfExamAndWindows(Exam& exam, std::vector<BaseImageWnd*>& windows, BaseCanvasPage& page);
// The active window first, then the further windows; the page is the active
// window's.
EXTAPI_EXPORT std::string OfWindows(BaseImageWnd& window, std::vector<BaseImageWnd*>& windows);
EXTAPI_EXPORT std::string OfWindow(BaseImageWnd& window);

}  // namespace LaunchContext
