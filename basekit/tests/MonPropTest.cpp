/*
 * Checks how monitor records are derived from a display layout: their order, numbering, function
 * and resolution-dependent settings. Most tests fill a DisplayLayout by hand with AddScreen and
 * hand it to a small subclass, so they need no X server. The last test starts an Xvfb server,
 * shapes its monitors through MonitorSetter and follows them through ReadDisplayLayout, the public
 * MonProp constructor and SystemInfo.
 */
#include "basekit/OS/MonProp.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>
#include <string>
#include <vector>

#include "XvfbServer.h"
#include "basekit/OS/SystemInfo.h"

namespace {

// MonProp over a given layout.
class LayoutMonProp : public MonProp {
 public:
  // Passes a ready layout to the base class instead of reading a display. The second argument of
  // the base constructor is the function that monitors other than the primary get.
  explicit LayoutMonProp(const Platform::DisplayLayout& layout)
      : MonProp(layout, MonitorProp::MON_FUNC_SECONDARY) {}
};
class LayoutMonPropNoDiag : public MonPropNoDiag {
 public:
  explicit LayoutMonPropNoDiag(const Platform::DisplayLayout& layout) : MonPropNoDiag(layout) {}
};

// Adds one adapter and, if it is attached, the matching desktop rectangle. The virtual size is not
// updated, so a test that needs it sets it itself. With hasMode false the mode is still filled in,
// which lets a test see that its values are ignored.
void AddScreen(Platform::DisplayLayout& layout, const char* name, int left, int width, int height,
               bool primary, bool attached = true, bool hasMode = true) {
  Platform::DisplayAdapter adapter;
  Platform::CopyDisplayText(adapter.device.deviceName, sizeof adapter.device.deviceName, name);
  adapter.device.stateFlags = (attached ? Platform::DISPLAY_DEVICE_ATTACHED_TO_DESKTOP : 0u) |
                              (primary ? Platform::DISPLAY_DEVICE_PRIMARY_DEVICE : 0u);
  adapter.hasMode = hasMode;
  adapter.mode.width = uint32_t(width);
  adapter.mode.height = uint32_t(height);
  adapter.mode.positionX = left;
  layout.adapters.push_back(adapter);
  // A detached adapter gets no rectangle. The right edge is exclusive: left 1920 and width 1600
  // give 3520.
  if (attached) layout.monitors.push_back({name, left, 0, left + width, height});
}

// An X client that gives screen 0 of a display the RandR monitors a test
// asks for; they last as long as the client's connection.
class MonitorSetter {
 public:
  explicit MonitorSetter(const std::string& display) {
    // Loading the libraries at run time keeps the test from linking to them. If one is missing,
    // display_ stays null and ready() returns false; Set must not be called then, as it uses
    // display_ unchecked.
    x11_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    xrandr_ = dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!x11_ || !xrandr_) return;
    auto open = reinterpret_cast<decltype(&XOpenDisplay)>(dlsym(x11_, "XOpenDisplay"));
    display_ = open ? open(display.c_str()) : nullptr;
  }
  ~MonitorSetter() {
    // The connection is closed before the libraries are unloaded, because XCloseDisplay runs code
    // in libX11 and the close hooks that libXrandr has registered.
    if (display_) reinterpret_cast<decltype(&XCloseDisplay)>(dlsym(x11_, "XCloseDisplay"))(display_);
    if (xrandr_) dlclose(xrandr_);
    if (x11_) dlclose(x11_);
  }
  bool ready() const { return display_ != nullptr; }

  // A monitor on screen 0; withScreenOutput gives it the screen's one
  // output, which takes that output's own monitor away.
  void Set(const char* name, int x, int y, int width, int height, bool primary, bool withScreenOutput) {
    auto root = reinterpret_cast<decltype(&XRootWindow)>(dlsym(x11_, "XRootWindow"))(display_, 0);
    auto atom = reinterpret_cast<decltype(&XInternAtom)>(dlsym(x11_, "XInternAtom"));
    auto allocate = reinterpret_cast<decltype(&XRRAllocateMonitor)>(dlsym(xrandr_, "XRRAllocateMonitor"));
    auto set = reinterpret_cast<decltype(&XRRSetMonitor)>(dlsym(xrandr_, "XRRSetMonitor"));
    auto resources =
        reinterpret_cast<decltype(&XRRGetScreenResourcesCurrent)>(dlsym(xrandr_, "XRRGetScreenResourcesCurrent"));
    auto freeResources = reinterpret_cast<decltype(&XRRFreeScreenResources)>(dlsym(xrandr_, "XRRFreeScreenResources"));
    auto xfree = reinterpret_cast<decltype(&XFree)>(dlsym(x11_, "XFree"));
    auto sync = reinterpret_cast<decltype(&XSync)>(dlsym(x11_, "XSync"));
    // The output array is allocated together with the struct, so the number of outputs has to be
    // known here.
    XRRMonitorInfo* m = allocate(display_, withScreenOutput ? 1 : 0);
    // RandR names monitors by atom; False creates the atom if it doesn't exist yet.
    m->name = atom(display_, name, False);
    m->primary = primary;
    m->x = x;
    m->y = y;
    m->width = width;
    m->height = height;
    // The physical size is in millimetres; a quarter of the pixel width makes 1920 pixels 480 mm
    // wide.
    m->mwidth = width / 4;
    m->mheight = height / 4;
    if (withScreenOutput) {
      XRRScreenResources* r = resources(display_, root);
      // The id is copied out before the resources are freed.
      m->outputs[0] = r->outputs[0];
      freeResources(r);
    }
    set(display_, root, m);
    xfree(m);
    // Waits until the server has handled the request. Without it, another connection could read
    // the layout before the monitor exists.
    sync(display_, False);
  }

 private:
  void* x11_ = nullptr;
  void* xrandr_ = nullptr;
  Display* display_ = nullptr;
};

}  // namespace

// B is added before A, yet A becomes Monitor1 and DISPLAY1: numbers follow the left edge, not the
// order of adding. The detached adapter gets no record and takes no number.
TEST(MonProp, RecordsAreOrderedByLeftEdgeAndNumbered) {
  Platform::DisplayLayout layout;
  AddScreen(layout, "B", 1920, 1600, 1200, false);
  AddScreen(layout, "A", 0, 1920, 1080, true);
  AddScreen(layout, "off", 0, 0, 0, false, false);  // enumerated, not on the desktop
  // The totals are taken from these two fields, which here agree with the screens: 1920 + 1600 =
  // 3520 wide and the taller height of 1200.
  layout.virtualWidth = 3520;
  layout.virtualHeight = 1200;
  LayoutMonProp monitors(layout);
  EXPECT_EQ(monitors.getNumMonitors(), 2);
  EXPECT_EQ(monitors.getTotalWidth(), 3520);
  EXPECT_EQ(monitors.getTotalHeight(), 1200);
  EXPECT_TRUE(monitors.getIsWinXP());
  const auto& list = monitors.getMonPropList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].adapter.deviceName, "A");
  EXPECT_EQ(list[0].left, 0);
  EXPECT_EQ(list[0].right, 1920);
  EXPECT_TRUE(list[0].primary);
  EXPECT_EQ(list[0].function, MonitorProp::MON_FUNC_PRIMARY);
  EXPECT_STREQ(list[0].monitor.description, "Monitor1");
  EXPECT_STREQ(list[0].monitor.deviceName, "DISPLAY1\\Monitor1");
  EXPECT_STREQ(list[1].adapter.deviceName, "B");
  EXPECT_EQ(list[1].left, 1920);
  EXPECT_EQ(list[1].width, 1600);
  EXPECT_FALSE(list[1].primary);
  EXPECT_EQ(list[1].function, MonitorProp::MON_FUNC_SECONDARY);
  EXPECT_STREQ(list[1].monitor.description, "Monitor2");
  EXPECT_STREQ(list[1].monitor.deviceName, "DISPLAY2\\Monitor2");
}

// The cases sit at the boundary between two sets of values. 2048x2560 gets the higher set in
// either orientation, while 2559x2048, one column less, and 2560x1600 get the lower one.
TEST(MonProp, SettingsFollowTheResolution) {
  const struct {
    int width, height;
    int32_t settings[5];
  } cases[] = {
      {2048, 2560, {22, 30, 40, 26, 16}},
      {2560, 2048, {22, 30, 40, 26, 16}},
      {2560, 1600, {10, 14, 18, 13, 10}},
      {2559, 2048, {10, 14, 18, 13, 10}},
  };
  for (const auto& c : cases) {
    Platform::DisplayLayout layout;
    AddScreen(layout, "A", 0, c.width, c.height, true);
    LayoutMonProp monitors(layout);
    ASSERT_EQ(monitors.getMonPropList().size(), 1u);
    const MonitorProp& m = monitors.getMonPropList()[0];
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m.settings[i], c.settings[i]) << c.width << "x" << c.height;
    EXPECT_EQ(m.extraValue, 0.0);
  }
}

TEST(MonProp, NoDiagVariantAndUnreadableAdapters) {
  Platform::DisplayLayout layout;
  AddScreen(layout, "A", 0, 1920, 1080, true);
  AddScreen(layout, "B", 1920, 1920, 1080, false);
  // This screen is attached but has no readable mode, so its record still appears: left comes from
  // the rectangle, while width stays 0.
  AddScreen(layout, "C", 3840, 1920, 1080, false, true, false);  // settings unreadable
  LayoutMonPropNoDiag monitors(layout);
  const auto& list = monitors.getMonPropList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].function, MonitorProp::MON_FUNC_PRIMARY);
  EXPECT_EQ(list[1].function, MonitorProp::MON_FUNC_SECONDARY_NODIAG);
  EXPECT_EQ(list[2].function, MonitorProp::MON_FUNC_SECONDARY_NODIAG);
  EXPECT_EQ(list[2].width, 0);  // initial values kept, rectangle still known
  EXPECT_EQ(list[2].left, 3840);
  // The variant replaces the plain secondary function rather than adding one, so
  // MON_FUNC_SECONDARY is no longer supported; the same layout in the plain class does support it.
  EXPECT_FALSE(monitors.IsMonFunSupported(MonitorProp::MON_FUNC_SECONDARY));
  EXPECT_TRUE(monitors.IsMonFunSupported(MonitorProp::MON_FUNC_PRIMARY));
  EXPECT_EQ(monitors.GetDefaultFunctionSecondaryMonitor(), MonitorProp::MON_FUNC_SECONDARY_NODIAG);
  LayoutMonProp plain(layout);
  EXPECT_TRUE(plain.IsMonFunSupported(MonitorProp::MON_FUNC_SECONDARY));
  EXPECT_EQ(plain.GetDefaultFunctionSecondaryMonitor(), MonitorProp::MON_FUNC_SECONDARY);

  MonitorProp copy = list[1];
  // Self-assignment must keep the text; an assignment that cleared the target before copying would
  // lose it.
  copy = copy;
  EXPECT_STREQ(copy.monitor.deviceName, "DISPLAY2\\Monitor2");
}

TEST(MonProp, WithoutXThereAreNoMonitors) {
  Platform::DisplayLayout layout;
  std::string reason;
  // Nothing listens at this display name, so the read fails, gives a reason and leaves the layout
  // empty. An empty layout is valid input for MonProp and gives zero monitors.
  EXPECT_FALSE(Platform::ReadDisplayLayout(layout, &reason, "/nonexistent/socket:0"));
  EXPECT_FALSE(reason.empty());
  EXPECT_TRUE(layout.adapters.empty());
  LayoutMonProp monitors(layout);
  EXPECT_EQ(monitors.getNumMonitors(), 0);
  EXPECT_EQ(monitors.getTotalWidth(), 0);
}

TEST(MonProp, ScreensOfAnXvfbServerInTheirOrder) {
  // The two X screens count as lying side by side: the width is the sum, 3200 + 1024 = 4224, and
  // the height is the larger one, 1080.
  XvfbServer server({"3200x1080x24", "1024x768x16"});
  if (!server.available()) GTEST_SKIP() << "Xvfb is not available";
  // Must live until the last read of the display, since its monitors vanish with its connection.
  MonitorSetter setter(server.display());
  ASSERT_TRUE(setter.ready());
  // Set out of order: the right-hand monitor first.
  setter.Set("MIDDLE", 1920, 0, 1280, 1024, false, false);
  setter.Set("LEFT", 0, 0, 1920, 1080, true, true);

  Platform::DisplayLayout layout;
  std::string reason;
  ASSERT_TRUE(Platform::ReadDisplayLayout(layout, &reason, server.display().c_str())) << reason;
  EXPECT_EQ(layout.virtualWidth, 3200 + 1024);
  EXPECT_EQ(layout.virtualHeight, 1080);

  // The public constructor reads DISPLAY.
  const char* saved = getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string savedDisplay = saved ? saved : "";
  setenv("DISPLAY", server.display().c_str(), 1);
  MonProp monitors;
  // DISPLAY is restored before the assertions that follow, since a failing ASSERT returns at once
  // and would leave it changed for later tests.
  if (saved)
    setenv("DISPLAY", savedDisplay.c_str(), 1);
  else
    unsetenv("DISPLAY");

  ASSERT_EQ(monitors.getNumMonitors(), 3);
  EXPECT_EQ(monitors.getTotalWidth(), 4224);
  const auto& list = monitors.getMonPropList();
  ASSERT_EQ(list.size(), 3u);
  // Adapter names join the screen number and the monitor name. Screen 1 starts where screen 0
  // ends, so its monitor spans 3200 to 3200 + 1024 = 4224.
  const struct {
    const char* adapter;
    int left, right, width, height;
    bool primary;
    MonitorProp::MonFunc function;
  } expected[] = {
      {"0.LEFT", 0, 1920, 1920, 1080, true, MonitorProp::MON_FUNC_PRIMARY},
      {"0.MIDDLE", 1920, 3200, 1280, 1024, false, MonitorProp::MON_FUNC_SECONDARY},
      {"1.screen", 3200, 4224, 1024, 768, false, MonitorProp::MON_FUNC_SECONDARY},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_STREQ(list[i].adapter.deviceName, expected[i].adapter);
    EXPECT_EQ(list[i].left, expected[i].left);
    EXPECT_EQ(list[i].right, expected[i].right);
    EXPECT_EQ(list[i].width, expected[i].width);
    EXPECT_EQ(list[i].height, expected[i].height);
    EXPECT_EQ(list[i].primary, expected[i].primary);
    EXPECT_EQ(list[i].function, expected[i].function);
    EXPECT_EQ(list[i].monitor.description, "Monitor" + std::to_string(i + 1));
  }

  // The vector holds raw pointers that the caller owns; they are deleted at the end of the test.
  std::vector<SystemInfo::DISPLAY_STRUCT*> displays;
  SystemInfo::RetrieveDisplayInformation(layout, displays);
  ASSERT_EQ(displays.size(), 3u);  // in the system's order
  for (const auto* d : displays) {
    // Finds the monitor of the second screen by its position, so the check doesn't depend on the
    // order of the list. Depth belongs to the screen: both monitors of screen 0 report 24 bits,
    // this one 16.
    const bool second = d->displayMode.positionX == 3200;
    EXPECT_EQ(d->displayMode.bitsPerPixel, second ? 16u : 24u);
    if (second) {
      EXPECT_STREQ(d->adapterText, "screen");
      EXPECT_EQ(d->displayMode.width, 1024u);
    }
  }
  for (auto* d : displays) delete d;
}
