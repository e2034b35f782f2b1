// Ownership of GLib and GObject references.
#pragma once

#include <glib-object.h>

#include <memory>

namespace vc::gui {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
// Holds one reference to a GObject.
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFree>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace vc::gui
