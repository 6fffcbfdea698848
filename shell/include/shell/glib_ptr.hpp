// Owners of GLib's references and allocations, for code that calls GLib itself (the shell's
// sources and the desktop services): the one place each GLib release function is paired with its
// type. Not included by shell.hpp, so product code outside the platform layer sees no GLib type.
#pragma once

#include <memory>
#include <string>

#include <glib-object.h>

namespace shell::glib {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct Free {
    void operator()(gpointer memory) const { g_free(memory); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct KeyFileUnref {
    void operator()(GKeyFile* keys) const { g_key_file_unref(keys); }
};

// A GObject reference the owner holds (adopt a new one; `share` takes one more).
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
// Memory GLib hands over for the caller to free: strings (gchar*) above all.
template <class T = gchar>
using Owned = std::unique_ptr<T, Free>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using KeyFile = std::unique_ptr<GKeyFile, KeyFileUnref>;

// Adopts a reference the caller already owns.
template <class T>
Object<T> adopt(T* object) {
    return Object<T>(object);
}

// Takes a new reference to `object` (sinking a floating one).
template <class T>
Object<T> share(T* object) {
    return Object<T>(object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr);
}

// Owns a variant, sinking a floating one (what g_variant_new and the builders answer). For functions
// that only read their GVariant argument and leave a floating reference floating, as WebKit's do.
inline Variant sink(GVariant* value) { return Variant(value ? g_variant_ref_sink(value) : nullptr); }

// A string GLib allocated, copied out and freed; empty for null.
inline std::string take_text(gchar* text) {
    Owned<> owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

// The message of an error GLib set (freed here), or "unknown error" when it set none.
inline std::string take_message(GError* error) {
    ErrorPtr owned(error);
    return owned && owned->message ? owned->message : "unknown error";
}

}  // namespace shell::glib
