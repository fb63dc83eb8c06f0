/*
 * Reads the monitors and outputs of an X server into one DisplayLayout, through X libraries loaded
 * for the read and closed after it. ReadDisplayLayout loads them, opens the display and, with X
 * errors silenced, passes each X screen to ReadScreen. That takes the monitors RandR lists, or
 * else the whole screen as one, and AddAdapter turns what was found into layout records. The
 * screens are laid side by side, and one flag carried across them keeps a second primary from
 * being marked. At the end a missing primary is chosen and the size of the whole desktop is worked
 * out.
 */
#include "platform/Displays.h"

#include <dlfcn.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

namespace Platform {

// Cuts text that does not fit: 40 characters in a field of 32 leave 31 and the terminator. A size
// of zero has to be caught first, because `fieldSize - 1` would wrap to a huge number.
void CopyDisplayText(char* field, size_t fieldSize, const std::string& text) {
  if (fieldSize == 0) return;
  const size_t n = std::min(text.size(), fieldSize - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

namespace {

// The X entry points used here, looked up at call time.
struct XLibrary {
  void* x11 = nullptr;
  void* xrandr = nullptr;
  // decltype takes only the type from the X headers and makes no reference to the function itself,
  // so the pointers stay null until Load fills them.
  decltype(&XOpenDisplay) openDisplay = nullptr;
  decltype(&XCloseDisplay) closeDisplay = nullptr;
  decltype(&XScreenCount) screenCount = nullptr;
  decltype(&XRootWindow) rootWindow = nullptr;
  decltype(&XDisplayWidth) displayWidth = nullptr;
  decltype(&XDisplayHeight) displayHeight = nullptr;
  decltype(&XDefaultDepth) defaultDepth = nullptr;
  decltype(&XGetAtomName) getAtomName = nullptr;
  decltype(&XFree) free = nullptr;
  decltype(&XSetErrorHandler) setErrorHandler = nullptr;
  decltype(&XSync) sync = nullptr;
  decltype(&XRRQueryExtension) queryExtension = nullptr;
  decltype(&XRRGetMonitors) getMonitors = nullptr;
  decltype(&XRRFreeMonitors) freeMonitors = nullptr;
  decltype(&XRRGetScreenResourcesCurrent) getResources = nullptr;
  decltype(&XRRFreeScreenResources) freeResources = nullptr;
  decltype(&XRRGetOutputInfo) getOutputInfo = nullptr;
  decltype(&XRRFreeOutputInfo) freeOutputInfo = nullptr;
  decltype(&XRRGetCrtcInfo) getCrtcInfo = nullptr;
  decltype(&XRRFreeCrtcInfo) freeCrtcInfo = nullptr;

  // libXrandr itself uses libX11, so it is closed first. No pointer from either may be called
  // afterwards, which is why ReadDisplayLayout closes the display before its XLibrary goes out of
  // scope.
  ~XLibrary() {
    if (xrandr) dlclose(xrandr);
    if (x11) dlclose(x11);
  }

  template <class F>
  static bool Find(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
  }

  // False with the reason when the core library is missing; RandR is
  // optional (without it every X screen is one monitor).
  bool Load(std::string& reason) {
    // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not in the
    // middle of a later call.
    x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11) {
      reason = "libX11 is not installed";
      return false;
    }
    // The chain stops at the first name not found and leaves the later pointers null, so none may
    // be called after a false return.
    if (!(Find(x11, "XOpenDisplay", openDisplay) && Find(x11, "XCloseDisplay", closeDisplay) &&
          Find(x11, "XScreenCount", screenCount) && Find(x11, "XRootWindow", rootWindow) &&
          Find(x11, "XDisplayWidth", displayWidth) && Find(x11, "XDisplayHeight", displayHeight) &&
          Find(x11, "XDefaultDepth", defaultDepth) && Find(x11, "XGetAtomName", getAtomName) &&
          Find(x11, "XFree", free) && Find(x11, "XSetErrorHandler", setErrorHandler) &&
          Find(x11, "XSync", sync))) {
      reason = "libX11 lacks a function";
      return false;
    }
    xrandr = dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL);
    if (xrandr &&
        !(Find(xrandr, "XRRQueryExtension", queryExtension) && Find(xrandr, "XRRGetMonitors", getMonitors) &&
          Find(xrandr, "XRRFreeMonitors", freeMonitors) &&
          Find(xrandr, "XRRGetScreenResourcesCurrent", getResources) &&
          Find(xrandr, "XRRFreeScreenResources", freeResources) &&
          Find(xrandr, "XRRGetOutputInfo", getOutputInfo) && Find(xrandr, "XRRFreeOutputInfo", freeOutputInfo) &&
          Find(xrandr, "XRRGetCrtcInfo", getCrtcInfo) && Find(xrandr, "XRRFreeCrtcInfo", freeCrtcInfo))) {
      // getMonitors doubles as the mark that RandR is usable. It may have been filled before a
      // later name proved missing, so it is cleared, and ReadDisplayLayout then calls no RandR
      // function.
      getMonitors = nullptr;  // too old a library: screens only
    }
    return true;
  }
};

// Xlib's default handler ends the process on a protocol error. With this one a failed request, say
// for an output that vanished during the read, comes back as a null result, which the readers test
// for.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// X's error handler is process-wide: only one reader changes it at a time.
std::mutex& ErrorHandlerLock() {
  static std::mutex lock;
  return lock;
}

// The rate is the pixel clock divided by the pixels of a full scan, blanking included, rounded to
// the nearest: 148500000 / (2200 * 1125) gives 60. Null resources, a mode not in the list or a
// zero total give 0.
uint32_t RefreshRate(const XRRScreenResources* resources, RRMode id) {
  for (int i = 0; resources && i < resources->nmode; ++i) {
    const XRRModeInfo& mode = resources->modes[i];
    if (mode.id != id) continue;
    const double pixels = double(mode.hTotal) * double(mode.vTotal);
    return pixels > 0 ? static_cast<uint32_t>(double(mode.dotClock) / pixels + 0.5) : 0;
  }
  return 0;
}

// Sums are made in long long and brought back here, so one past the 32-bit range stops at its end:
// 2147483647 + 1920 stays 2147483647.
int32_t Clamp(long long v) { return static_cast<int32_t>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, v))); }

// One output of an X screen as the layout lists it: its names, whether it
// shows part of the desktop (and is the primary one), and where and how.
struct ScreenOutput {
  int screen = 0;
  std::string name;
  std::string description;
  bool attached = false;
  bool primary = false;
  int32_t x = 0, y = 0, width = 0, height = 0;
  uint32_t depth = 0;
  uint32_t refresh = 0;  // Hz; 0 when unknown
};

// Each output becomes an adapter, but only an attached one gets a mode and a monitor record, so
// the layout can hold more adapters than monitors.
void AddAdapter(DisplayLayout& layout, const ScreenOutput& output) {
  const int screen = output.screen;
  const std::string& name = output.name;
  const int32_t x = output.x, y = output.y, width = output.width, height = output.height;
  const bool attached = output.attached;
  DisplayAdapter adapter;
  // The screen number in front keeps outputs of the same name on two X screens apart, as in
  // "0.DP-1" and "1.DP-1".
  const std::string deviceName = std::to_string(screen) + "." + name;
  CopyDisplayText(adapter.device.deviceName, sizeof adapter.device.deviceName, deviceName);
  CopyDisplayText(adapter.device.description, sizeof adapter.device.description, output.description);
  CopyDisplayText(adapter.device.identifier, sizeof adapter.device.identifier, name);
  CopyDisplayText(adapter.device.key, sizeof adapter.device.key, "X screen " + std::to_string(screen));
  adapter.device.stateFlags = (attached ? DISPLAY_DEVICE_ATTACHED_TO_DESKTOP : 0u) |
                              (output.primary ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0u);
  if (attached) {
    adapter.hasMode = true;
    adapter.mode.bitsPerPixel = output.depth;
    // A negative size becomes 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    adapter.mode.width = static_cast<uint32_t>(std::max(width, 0));
    adapter.mode.height = static_cast<uint32_t>(std::max(height, 0));
    adapter.mode.frequency = output.refresh;
    adapter.mode.positionX = x;
    adapter.mode.positionY = y;
    DisplayMonitor monitor;
    // Taken from the adapter's field and not from the full string, so both records carry the same
    // name even when it was cut to fit.
    monitor.deviceName = adapter.device.deviceName;
    monitor.left = x;
    monitor.top = y;
    // Right and bottom lie one past the last pixel: x 1920 with width 1280 gives 3200.
    monitor.right = Clamp((long long)x + width);
    monitor.bottom = Clamp((long long)y + height);
    layout.monitors.push_back(monitor);
  }
  layout.adapters.push_back(adapter);
}

// A screen without monitors the extension lists: the whole screen is one.
void AddWholeScreen(const XLibrary& x, Display* display, int screen, int32_t offset, uint32_t depth,
                    bool& primaryTaken, DisplayLayout& layout) {
  const bool primary = !primaryTaken;
  primaryTaken = true;
  ScreenOutput whole;
  whole.screen = screen;
  whole.name = "screen";
  whole.description = "X screen " + std::to_string(screen);
  whole.attached = true;
  whole.primary = primary;
  whole.x = offset;
  whole.width = x.displayWidth(display, screen);
  whole.height = x.displayHeight(display, screen);
  whole.depth = depth;
  AddAdapter(layout, whole);
}

// The names of a monitor's outputs (joined by spaces) and the refresh rate
// of the first that drives a CRTC; the outputs are added to `shown`.
void DescribeMonitorOutputs(const XLibrary& x, Display* display, XRRScreenResources* resources,
                            const XRRMonitorInfo& m, std::vector<RROutput>& shown, std::string& description,
                            uint32_t& refresh) {
  for (int o = 0; resources && o < m.noutput; ++o) {
    // Noted before the output is queried, so AddDarkOutputs skips it even when its information
    // cannot be read.
    shown.push_back(m.outputs[o]);
    if (XRROutputInfo* info = x.getOutputInfo(display, resources, m.outputs[o])) {
      if (!description.empty()) description += " ";
      description += std::string(info->name, static_cast<size_t>(info->nameLen));
      // A rate of 0 leaves the search open: when the first output's mode yields none, the next one
      // with a CRTC may supply it.
      if (refresh == 0 && info->crtc) {
        if (XRRCrtcInfo* crtc = x.getCrtcInfo(display, resources, info->crtc)) {
          refresh = RefreshRate(resources, crtc->mode);
          x.freeCrtcInfo(crtc);
        }
      }
      x.freeOutputInfo(info);
    }
  }
}

// Connected outputs that show nothing.
void AddDarkOutputs(const XLibrary& x, Display* display, int screen, uint32_t depth, XRRScreenResources* resources,
                    const std::vector<RROutput>& shown, DisplayLayout& layout) {
  for (int o = 0; resources && o < resources->noutput; ++o) {
    if (std::find(shown.begin(), shown.end(), resources->outputs[o]) != shown.end()) continue;
    if (XRROutputInfo* info = x.getOutputInfo(display, resources, resources->outputs[o])) {
      // An output that has a CRTC but belongs to no listed monitor is passed over too, since it is
      // not dark.
      if (info->connection == RR_Connected && !info->crtc) {
        const std::string name(info->name, static_cast<size_t>(info->nameLen));
        ScreenOutput dark;
        dark.screen = screen;
        dark.name = name;
        dark.description = name;
        dark.depth = depth;
        AddAdapter(layout, dark);
      }
      x.freeOutputInfo(info);
    }
  }
}

void ReadScreen(const XLibrary& x, Display* display, int screen, int32_t offset, bool randr,
                bool& primaryTaken, DisplayLayout& layout) {
  const Window root = x.rootWindow(display, screen);
  const uint32_t depth = static_cast<uint32_t>(x.defaultDepth(display, screen));
  int count = 0;
  // True asks for active monitors only; connected outputs without a picture are picked up by
  // AddDarkOutputs.
  XRRMonitorInfo* monitors = randr ? x.getMonitors(display, root, True, &count) : nullptr;
  if (!monitors || count <= 0) {
    AddWholeScreen(x, display, screen, offset, depth, primaryTaken, layout);
    // A list that is not null but empty still has to be freed.
    if (monitors) x.freeMonitors(monitors);
    return;
  }
  // This may be null. The helpers' loops then do nothing, and each monitor keeps its own name as
  // description and a refresh rate of 0.
  XRRScreenResources* resources = x.getResources(display, root);
  std::vector<RROutput> shown;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    char* atom = x.getAtomName(display, m.name);
    const std::string name = atom ? atom : "monitor" + std::to_string(i);
    if (atom) x.free(atom);
    std::string description;
    uint32_t refresh = 0;
    DescribeMonitorOutputs(x, display, resources, m, shown, description, refresh);
    if (description.empty()) description = name;
    // RandR can mark a primary monitor on each X screen; the first one met keeps the flag and
    // later ones are listed as ordinary monitors.
    const bool primary = m.primary && !primaryTaken;
    if (primary) primaryTaken = true;
    ScreenOutput shownOutput;
    shownOutput.screen = screen;
    shownOutput.name = name;
    shownOutput.description = description;
    shownOutput.attached = true;
    shownOutput.primary = primary;
    // Monitor positions are relative to their own X screen. With a first screen 1920 wide, a
    // monitor at 0 on the second is listed at 1920.
    shownOutput.x = Clamp((long long)m.x + offset);
    shownOutput.y = m.y;
    shownOutput.width = m.width;
    shownOutput.height = m.height;
    shownOutput.depth = depth;
    shownOutput.refresh = refresh;
    AddAdapter(layout, shownOutput);
  }
  // Has to follow the loop, because `shown` is complete only when every monitor has been
  // described.
  AddDarkOutputs(x, display, screen, depth, resources, shown, layout);
  if (resources) x.freeResources(resources);
  x.freeMonitors(monitors);
}

}  // namespace

bool ReadDisplayLayout(DisplayLayout& layout, std::string* reason, const char* displayName) {
  // Cleared before anything can fail, so a false return leaves an empty layout and not an earlier
  // one.
  layout = DisplayLayout();
  std::string why;
  XLibrary x;
  if (!x.Load(why)) {
    if (reason) *reason = why;
    return false;
  }
  Display* display = x.openDisplay(displayName);
  if (!display) {
    if (reason) *reason = "no X display can be opened";
    return false;
  }
  {
    // Held from the change of handler to its restoring. Two readers overlapping here could save
    // IgnoreXErrors as the previous handler and leave it installed for good.
    std::lock_guard<std::mutex> guard(ErrorHandlerLock());
    const auto previous = x.setErrorHandler(IgnoreXErrors);
    int eventBase = 0, errorBase = 0;
    const bool randr = x.getMonitors && x.queryExtension(display, &eventBase, &errorBase);
    bool primaryTaken = false;
    int32_t offset = 0;
    for (int screen = 0; screen < x.screenCount(display); ++screen) {
      ReadScreen(x, display, screen, offset, randr, primaryTaken, layout);
      offset = Clamp((long long)offset + x.displayWidth(display, screen));
    }
    // Waits until the server has answered every request, so that late errors still reach
    // IgnoreXErrors and not the handler put back next.
    x.sync(display, False);
    x.setErrorHandler(previous);
  }
  x.closeDisplay(display);
  // Without a primary monitor the first one is.
  bool anyPrimary = false;
  for (const auto& a : layout.adapters) anyPrimary |= (a.device.stateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0;
  // Only an attached adapter can be chosen, so a dark output listed earlier is passed over. With
  // nothing attached, no adapter is primary.
  for (auto& a : layout.adapters) {
    if (anyPrimary) break;
    if (a.device.stateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) {
      a.device.stateFlags |= DISPLAY_DEVICE_PRIMARY_DEVICE;
      anyPrimary = true;
    }
  }
  if (!layout.monitors.empty()) {
    // The extremes start reversed so that the first monitor sets all four. Monitors spanning 0 to
    // 1920 and 1920 to 3200 give a width of 3200.
    int32_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    for (const auto& m : layout.monitors) {
      left = std::min(left, m.left);
      top = std::min(top, m.top);
      right = std::max(right, m.right);
      bottom = std::max(bottom, m.bottom);
    }
    layout.virtualWidth = Clamp((long long)right - left);
    layout.virtualHeight = Clamp((long long)bottom - top);
  }
  return true;
}

}  // namespace Platform
