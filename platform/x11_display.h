// What the two X11 windows of the process (the splash and the message window) share: opening a
// display connection that reports a broken connection instead of ending the process, and the
// screen area of the primary monitor. Internal to platform_desktop; the public headers say
// nothing of X11.
#pragma once
// clang-format off
#include <X11/Xlib.h>
// clang-format on

#include <atomic>

#include "platform/splash_window.h"

// Opens the display named by DISPLAY (nullptr without one). Protocol errors are logged, not
// fatal; when the connection breaks, `lost` becomes true (Xlib then refuses further requests on
// it) and the process goes on.
Display* OpenX11Display(std::atomic<bool>* lost);
// The primary monitor (RandR 1.5; the first monitor when none is marked primary), or the whole
// screen when RandR reports no monitor.
ScreenArea PrimaryMonitorArea(Display* display, int screen);
