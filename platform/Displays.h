// Displays: the screens attached to this machine's desktop, as the X server
// describes them through its RandR extension (monitors of every X screen of
// the display named by DISPLAY).
//
// libX11 and libXrandr are loaded with dlopen when ReadDisplayLayout is
// called: nothing here needs X at load time, and a machine without X (or
// without a DISPLAY) simply has no displays.
//
// The X screens of one display are laid side by side on one virtual screen,
// screen 0 leftmost, each moved right by the widths of those before it; the
// monitors of a screen keep their places within it. Every monitor is one
// display adapter attached to the desktop; outputs that are connected but
// show nothing are adapters that are not attached.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Export.h"

namespace Platform {

// State flags of a display device.
enum : uint32_t {
  DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 0x1,
  DISPLAY_DEVICE_PRIMARY_DEVICE = 0x4,
};

// A display adapter or monitor as the system names it. Texts are cut to fit
// and always NUL-terminated.
struct PLATFORM_EXPORT DisplayDevice {
  uint32_t size = sizeof(DisplayDevice);
  char deviceName[32] = {0};
  char description[128] = {0};
  uint32_t stateFlags = 0;
  char identifier[128] = {0};
  char key[128] = {0};
};

// The current settings of an adapter.
struct PLATFORM_EXPORT DisplayMode {
  uint32_t size = sizeof(DisplayMode);
  uint32_t bitsPerPixel = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frequency = 0;  // Hz; 0 when the system does not say
  int32_t positionX = 0;   // on the virtual screen
  int32_t positionY = 0;
};

struct PLATFORM_EXPORT DisplayAdapter {
  DisplayDevice device;
  bool hasMode = false;  // current settings can be read (attached adapters)
  DisplayMode mode;
};

// A monitor's rectangle on the virtual screen (right and bottom exclusive),
// named by the adapter that shows it.
struct PLATFORM_EXPORT DisplayMonitor {
  std::string deviceName;
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

struct PLATFORM_EXPORT DisplayLayout {
  std::vector<DisplayAdapter> adapters;  // in the system's order
  std::vector<DisplayMonitor> monitors;
  int32_t virtualWidth = 0;   // the rectangle around every monitor
  int32_t virtualHeight = 0;
};

// Copies text into a fixed field, cut to fit, NUL-terminated.
PLATFORM_EXPORT void CopyDisplayText(char* field, size_t fieldSize, const std::string& text);

// Reads the layout of the X display displayName (DISPLAY when null). False,
// with an empty layout and the reason, when there is no display to read.
PLATFORM_EXPORT bool ReadDisplayLayout(DisplayLayout& layout, std::string* reason = nullptr,
                                       const char* displayName = nullptr);

}  // namespace Platform
