// MonProp: the screens of this machine for a viewer: one MonitorProp per
// display adapter attached to the desktop, with its resolution, its place on
// the virtual screen, whether it is the primary display, its function in the
// viewer, five display settings chosen by resolution, and the names
// "Monitor1", "Monitor2", ... numbered from left to right. Everything is
// read in the constructor; afterwards the object only answers.
//
// The displays come from the X server (platform/Displays.h: libX11 and
// libXrandr are loaded when a MonProp is built, so basekit needs no X at
// run time); without X there are no monitors and the totals are 0.
#pragma once

#include <cstdint>
#include <vector>

#include "basekit/BasekitExport.h"
#include "platform/Displays.h"

struct BASEKIT_EXPORT MonitorProp {
  // What a monitor is used for in the viewer.
  enum MonFunc {
    MON_FUNC_PRIMARY = 0,         // the primary monitor
    MON_FUNC_SECONDARY = 1,       // secondary monitors of MonProp
    MON_FUNC_SECONDARY_NODIAG = 2 // secondary monitors of MonPropNoDiag, and unset records
  };

  MonitorProp();

  MonFunc function = MON_FUNC_SECONDARY_NODIAG;
  uint32_t reserved = 0;
  bool primary = false;
  int32_t width = 0;
  int32_t height = 0;
  int32_t top = 0;
  int32_t bottom = 0;
  int32_t left = 0;
  int32_t right = 0;
  int32_t settings[5] = {10, 14, 18, 13, 14};
  Platform::DisplayDevice adapter;  // as the system reports the adapter
  Platform::DisplayDevice monitor;  // "DISPLAYn\Monitorn" and "Monitorn" after numbering
  double extraValue = 0.0;
};

class BASEKIT_EXPORT MonProp {
 public:
  MonProp();
  virtual ~MonProp();

  int getTotalWidth() const { return totalWidth; }
  int getTotalHeight() const { return totalHeight; }
  int getNumMonitors() const { return numMonitors; }
  // Ordered by left edge.
  const std::vector<MonitorProp>& getMonPropList() const { return monitors; }
  uint32_t getBuildNumber() const { return buildNumber; }
  // Every system this runs on counts as the newest of the known versions.
  bool getIsWinXP() const { return isWinXP; }

  virtual MonitorProp::MonFunc GetDefaultFunctionSecondaryMonitor();
  virtual bool IsMonFunSupported(MonitorProp::MonFunc function);

  // Sets every record's settings anew from its resolution: 22, 30, 40, 26, 16
  // for screens of at least 2560 x 2048 (either way round), else 10, 14, 18,
  // 13, 10.
  void loadMonitorSettingsDefaults();

  // Set to 0 before each monitor enumeration.
  static int m_sNumEntries;

 protected:
  explicit MonProp(MonitorProp::MonFunc secondaryFunction);
  // Builds from a given layout instead of the system's.
  MonProp(const Platform::DisplayLayout& layout, MonitorProp::MonFunc secondaryFunction);

 private:
  void Build(const Platform::DisplayLayout& layout, MonitorProp::MonFunc secondaryFunction);
  void SetOSInfo();
  void SetDisplayInfo(const Platform::DisplayLayout& layout);
  void SetMonitorSizes(const Platform::DisplayLayout& layout, MonitorProp::MonFunc secondaryFunction);
  void SortAndNumberMonitors();

  [[maybe_unused]] int16_t numOSFlags = 7;  // kept with the layout; nothing reads it here
  std::vector<MonitorProp> monitors;
  int32_t totalWidth = 0;
  int32_t totalHeight = 0;
  int32_t numMonitors = 0;
  uint32_t buildNumber = 0;
  bool isWin95 = false;
  bool isWin98 = false;
  bool isWinMe = false;
  bool isNT3 = false;
  bool isNT4 = false;
  bool isWin2000 = false;
  bool isWinXP = false;
};

// The variant whose secondary monitors get function 2 and which does not
// offer function 1.
class BASEKIT_EXPORT MonPropNoDiag : public MonProp {
 public:
  MonPropNoDiag();
  MonitorProp::MonFunc GetDefaultFunctionSecondaryMonitor() override;
  bool IsMonFunSupported(MonitorProp::MonFunc function) override;

 protected:
  explicit MonPropNoDiag(const Platform::DisplayLayout& layout);
};
