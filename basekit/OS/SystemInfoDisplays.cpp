// SystemInfo: display adapters.
#include "basekit/OS/SystemInfo.h"

void SystemInfo::RetrieveDisplayInformation(std::vector<DISPLAY_STRUCT*>& displays) {
  // Old Windows records (NT 3 and 4) had no adapter enumeration; any other
  // record, or none, asks the system.
  const OSVersionInfoEx& record = OSInfo::GetOSInfoEx();
  if (record.platformId == OSInfo::PLATFORM_WIN32_NT && (record.majorVersion == 3 || record.majorVersion == 4))
    return;
  Platform::DisplayLayout layout;
  if (!Platform::ReadDisplayLayout(layout)) return;
  RetrieveDisplayInformation(layout, displays);
}

void SystemInfo::RetrieveDisplayInformation(const Platform::DisplayLayout& layout,
                                            std::vector<DISPLAY_STRUCT*>& displays) {
  for (const auto& adapter : layout.adapters) {
    if (!adapter.hasMode) continue;
    auto* display = new DISPLAY_STRUCT();
    Platform::CopyDisplayText(display->adapterText, sizeof display->adapterText, adapter.device.description);
    display->displayMode = adapter.mode;
    displays.push_back(display);
  }
}
