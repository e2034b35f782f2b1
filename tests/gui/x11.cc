/*
 * Finds, measures, captures and closes other programs' windows over one Xlib connection, opened in
 * the constructor and closed in the destructor. The public calls resolve the title afresh through
 * lookup, so no window ID outlives a call. They use the connection untested, so ok() must be true
 * first.
 */
#include "x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace vc::testing {

namespace {
Display* D(void* p) {
  return static_cast<Display*>(p);
}
}  // namespace

XServer::XServer(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}

XServer::~XServer() {
  if (dpy_) XCloseDisplay(D(dpy_));
}

unsigned long XServer::lookup(const std::string& title) {
  Display* d = D(dpy_);
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return 0;
  // Xlib allocates the child list, so this guard frees it on every return below.
  std::unique_ptr<Window, int (*)(void*)> own(kids, XFree);
  // Only direct children of the root are tried; the first viewable match wins.
  for (unsigned i = 0; i < n; i++) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
    char* name = nullptr;
    if (!XFetchName(d, kids[i], &name) || !name) continue;
    bool match = title == name;
    XFree(name);
    if (match) return kids[i];
  }
  return 0;
}

std::optional<WindowInfo> XServer::find(const std::string& title) {
  Window w = lookup(title);
  if (!w) return std::nullopt;
  XWindowAttributes a;
  if (!XGetWindowAttributes(D(dpy_), w, &a)) return std::nullopt;
  WindowInfo info{a.width, a.height, 0, 0};
  XSizeHints hints;
  long supplied = 0;
  // The minimum fields count only when PMinSize is set; otherwise both stay 0.
  if (XGetWMNormalHints(D(dpy_), w, &hints, &supplied) && (hints.flags & PMinSize)) {
    info.minWidth = hints.min_width;
    info.minHeight = hints.min_height;
  }
  return info;
}

std::optional<Shot> XServer::shoot(const std::string& title) {
  Window w = lookup(title);
  XWindowAttributes a;
  if (!w || !XGetWindowAttributes(D(dpy_), w, &a)) return std::nullopt;
  XImage* img = XGetImage(D(dpy_), w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  Shot s;
  for (int y = 0; y < a.height; y++) {
    for (int x = 0; x < a.width; x++) {
      unsigned long p = XGetPixel(img, x, y);
      // With masks 0xFF0000, 0xFF00 and 0xFF, pixel 0x336699 gives 51, 102 and 153: counted under
      // 0x336699, but not dark, since 102 is not below 100.
      uint32_t r = (p & img->red_mask) >> 16, g = (p & img->green_mask) >> 8,
               b = p & img->blue_mask;
      s.colours[(r << 16) | (g << 8) | b]++;
      if (r < 100 && g < 100 && b < 100) s.darkPixels++;
    }
  }
  XDestroyImage(img);
  return s;
}

bool XServer::close(const std::string& title) {
  Display* d = D(dpy_);
  Window w = lookup(title);
  if (!w) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  bool sent = XSendEvent(d, w, False, NoEventMask, &ev) != 0;
  // XSendEvent only queues the request, and no reply is awaited, so without a flush it could stay
  // in the buffer. True does not mean the window has closed.
  XFlush(d);
  return sent;
}

}  // namespace vc::testing
