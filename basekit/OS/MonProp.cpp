/*
 * Builds the list of monitors once, from a display layout read from the system or passed in, and
 * fills it in fixed stages. Adapters attached to the desktop become records, which then receive
 * their resolution and position, are sorted and named from left to right, and get display settings
 * by resolution. The derived class differs in the function it gives to secondary monitors and in
 * the functions it accepts.
 */
#include "basekit/OS/MonProp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "basekit/OS/OSInfo.h"

int MonProp::m_sNumEntries = 0;

// Both device records start with size 0; SetDisplayInfo later replaces the adapter record whole
// and sets the size of the monitor record.
MonitorProp::MonitorProp() {
  adapter.size = 0;
  monitor.size = 0;
}

namespace {

Platform::DisplayLayout SystemLayout() {
  Platform::DisplayLayout layout;
  Platform::ReadDisplayLayout(layout);  // no X: no displays
  return layout;
}

// The result points into layout and is valid no longer than layout is. Null when no adapter has
// that name.
const Platform::DisplayAdapter* AdapterNamed(const Platform::DisplayLayout& layout, const char* name) {
  for (const auto& adapter : layout.adapters)
    if (std::strcmp(adapter.device.deviceName, name) == 0) return &adapter;
  return nullptr;
}

}  // namespace

MonProp::MonProp() : MonProp(MonitorProp::MON_FUNC_SECONDARY) {}

MonProp::MonProp(MonitorProp::MonFunc secondaryFunction) { Build(SystemLayout(), secondaryFunction); }

MonProp::MonProp(const Platform::DisplayLayout& layout, MonitorProp::MonFunc secondaryFunction) {
  Build(layout, secondaryFunction);
}

MonProp::~MonProp() = default;

// The order matters: sizes need the records from SetDisplayInfo, sorting needs the left edges, and
// the default settings need width and height. The secondary function comes in as a parameter
// because a virtual call from this constructor would reach MonProp's own version, not the
// override.
void MonProp::Build(const Platform::DisplayLayout& layout, MonitorProp::MonFunc secondaryFunction) {
  SetOSInfo();
  SetDisplayInfo(layout);
  SetMonitorSizes(layout, secondaryFunction);
  SortAndNumberMonitors();
  loadMonitorSettingsDefaults();
}

MonitorProp::MonFunc MonProp::GetDefaultFunctionSecondaryMonitor() { return MonitorProp::MON_FUNC_SECONDARY; }

bool MonProp::IsMonFunSupported(MonitorProp::MonFunc) { return true; }

void MonProp::SetOSInfo() {
  buildNumber = 0;
  isWin95 = isWin98 = isWinMe = isNT3 = isNT4 = isWin2000 = isWinXP = false;
  OSVersionInfoEx record;
  // Without a readable version the build number stays 0 and every version flag stays false, since
  // this leaves before the fallback at the end.
  if (!OSInfo::ReadVersion(record)) return;
  buildNumber = record.buildNumber;
  if (record.platformId == OSInfo::PLATFORM_WIN32_NT || record.platformId == OSInfo::PLATFORM_WIN32_WINDOWS) {
    const uint32_t major = record.majorVersion, minor = record.minorVersion;
    if (major == 3) isNT3 = true;
    if (major == 4 && minor == 10) isWin98 = true;
    if (major == 4 && minor == 90) isWinMe = true;
    // Version 4.0 is shared by two systems, so the platform id decides which flag is set.
    if (major == 4 && minor == 0) (record.platformId == OSInfo::PLATFORM_WIN32_NT ? isNT4 : isWin95) = true;
    if (major == 5 && minor == 0) isWin2000 = true;
    if (major == 5 && minor == 1) isWinXP = true;
  }
  // A version that matched none of the tests, such as 10.0, is counted as the newest known one.
  if (!(isWin95 || isWin98 || isWinMe || isNT3 || isNT4 || isWin2000 || isWinXP)) isWinXP = true;
}

void MonProp::SetDisplayInfo(const Platform::DisplayLayout& layout) {
  monitors.clear();
  totalWidth = totalHeight = numMonitors = 0;
  for (const auto& adapter : layout.adapters) {
    // Adapters outside the desktop get no record and are not counted, so numMonitors equals the
    // length of the list.
    if (!(adapter.device.stateFlags & Platform::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)) continue;
    MonitorProp record;
    record.adapter = adapter.device;
    record.monitor.size = sizeof(Platform::DisplayDevice);
    monitors.push_back(record);
    ++numMonitors;
  }
  totalWidth = layout.virtualWidth;
  totalHeight = layout.virtualHeight;
}

void MonProp::SetMonitorSizes(const Platform::DisplayLayout& layout, MonitorProp::MonFunc secondaryFunction) {
  for (auto& record : monitors) {
    const Platform::DisplayAdapter* adapter = AdapterNamed(layout, record.adapter.deviceName);
    // Such a record stays in the list and is counted, but keeps its initial values: not primary,
    // function MON_FUNC_SECONDARY_NODIAG, width and height 0.
    if (!adapter || !adapter->hasMode) continue;  // its settings cannot be read
    record.primary = (record.adapter.stateFlags & Platform::DISPLAY_DEVICE_PRIMARY_DEVICE) != 0;
    record.function = record.primary ? MonitorProp::MON_FUNC_PRIMARY : secondaryFunction;
    record.width = static_cast<int32_t>(adapter->mode.width);
    record.height = static_cast<int32_t>(adapter->mode.height);
  }
  m_sNumEntries = 0;
  for (const auto& monitor : layout.monitors) {
    for (auto& record : monitors) {
      if (monitor.deviceName != record.adapter.deviceName) continue;
      record.top = monitor.top;
      record.left = monitor.left;
      record.right = monitor.right;
      record.bottom = monitor.bottom;
    }
  }
}

void MonProp::SortAndNumberMonitors() {
  // Numbers follow position, not the primary flag: with left edges 0 (primary) and -1920, the
  // secondary screen becomes Monitor1. Records with equal left edges come in no particular order.
  std::sort(monitors.begin(), monitors.end(),
            [](const MonitorProp& a, const MonitorProp& b) { return a.left < b.left; });
  int n = 1;
  for (auto& record : monitors) {
    // The longest text, with two ten-digit numbers, takes 35 characters and the closing zero, so
    // 48 bytes suffice.
    char text[48];
    std::snprintf(text, sizeof text, "Monitor%d", n);
    Platform::CopyDisplayText(record.monitor.description, sizeof record.monitor.description, text);
    std::snprintf(text, sizeof text, "DISPLAY%d\\Monitor%d", n, n);
    Platform::CopyDisplayText(record.monitor.deviceName, sizeof record.monitor.deviceName, text);
    ++n;
  }
}

void MonProp::loadMonitorSettingsDefaults() {
  static const int32_t kLarge[5] = {22, 30, 40, 26, 16};
  static const int32_t kNormal[5] = {10, 14, 18, 13, 10};
  for (auto& record : monitors) {
    // Both sides must be large enough: 3840 x 2160 and 2048 x 2560 count as large, while 2560 x
    // 1440 does not because of its height.
    const bool large = (record.width > 2559 && record.height > 2047) || (record.width > 2047 && record.height > 2559);
    std::copy(large ? kLarge : kNormal, (large ? kLarge : kNormal) + 5, record.settings);
    record.extraValue = 0.0;
  }
}

// The base constructor does all the building; passing the function here is what marks the
// secondary records, not the override below.
MonPropNoDiag::MonPropNoDiag() : MonProp(MonitorProp::MON_FUNC_SECONDARY_NODIAG) {}

MonPropNoDiag::MonPropNoDiag(const Platform::DisplayLayout& layout)
    : MonProp(layout, MonitorProp::MON_FUNC_SECONDARY_NODIAG) {}

MonitorProp::MonFunc MonPropNoDiag::GetDefaultFunctionSecondaryMonitor() {
  return MonitorProp::MON_FUNC_SECONDARY_NODIAG;
}

bool MonPropNoDiag::IsMonFunSupported(MonitorProp::MonFunc function) {
  return function != MonitorProp::MON_FUNC_SECONDARY;
}
