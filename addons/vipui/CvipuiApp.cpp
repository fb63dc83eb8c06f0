/*
 * Provides one shared application object, built on the first call of Instance, and a fixed table
 * that turns string ids into column titles.
 */
#include "addons/vipui/CvipuiApp.h"

CvipuiApp& CvipuiApp::Instance() {
  static CvipuiApp app;
  return app;
}

bool CvipuiApp::InitInstance() { return true; }

std::string CvipuiApp::LoadString(uint32_t id) {
  switch (id) {
    case IDS_PATIENT_NAME: return "Patient Name";
    case IDS_MRN: return "MRN";
    case IDS_ORGANIZATION: return "Organization";
    case IDS_PATIENT_CLASS: return "Patient Class";
    case IDS_PATIENT_KEY: return "Patient Key";
    default: return std::string();
  }
}
