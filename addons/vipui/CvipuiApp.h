// The library's application object and its string table (the column titles
// of the acknowledgement dialog). There is no windowing framework to start
// here: the viewer draws the library's dialogs (platform/UiHost.h), so
// starting always succeeds and the strings are compiled in.
#pragma once

#include <cstdint>
#include <string>

#include "addons/vipui/VipuiExport.h"

class VIPUI_EXPORT CvipuiApp {
 public:
  static constexpr uint32_t IDS_PATIENT_NAME = 2001;
  static constexpr uint32_t IDS_MRN = 2002;
  static constexpr uint32_t IDS_ORGANIZATION = 2003;
  static constexpr uint32_t IDS_PATIENT_CLASS = 2004;
  static constexpr uint32_t IDS_PATIENT_KEY = 2005;

  static CvipuiApp& Instance();
  // Always true.
  bool InitInstance();
  // The text of a string of the table; empty for an unknown id.
  static std::string LoadString(uint32_t id);
};
