// The application configuration and the capability grant, compiled into the executable from the
// data files in config/ by config/generate.py. Everything here is constant.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vidovo::config {

struct Identity {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view package_name;
    std::string_view package_version;
    std::string_view authors;
    std::string_view description;
    std::string_view dev_url;
    std::string_view frontend_dist;
    std::string_view scheme;  // the custom scheme the page is served from
    std::string_view host;    // and its host
    std::string_view window_state_file;
};

struct Window {
    std::string_view label;
    std::string_view page;
    std::string_view title;
    int width, height;
    int min_width, min_height;
    bool center, resizable, visible, decorations;
};

struct CspDirective {
    std::string_view name;
    std::string_view sources;
};

// One resolved grant entry: `command` may be called from the window labelled exactly `window`,
// by pages of our own origin only when `local_only`; `scope` is the scope's JSON text or empty.
struct Grant {
    std::string_view command;
    std::string_view window;
    bool local_only;
    std::string_view scope;
};

// A permission of a manifest: `allow-<command>` or `deny-<command>` (or a named scoped set).
struct Permission {
    std::string_view manifest;  // "__app-acl__", "core:window", "opener", ...
    std::string_view name;
    std::string_view command;  // full command name it governs
    bool allow;
};

const Identity& identity();
const Window& main_window();
// The eleven directives in the order the policy lists them.
std::span<const CspDirective> csp_directives();
// Sorted by command name; one entry per granted command.
std::span<const Grant> grants();
// The application's own commands, sorted.
std::span<const std::string_view> app_commands();
// Every permission of every manifest, sorted by manifest and name.
std::span<const Permission> permissions();
// PNG images drawn at build time: the default window icon (32 x 32) and the status-bar icon
// (64 x 64, a template image: black on transparent).
std::span<const std::uint8_t> window_icon_png();
std::span<const std::uint8_t> tray_icon_png();

// The policy as one header value: directives joined by "; ".
std::string content_security_policy();

// Where the ZV release files are served from (no trailing "/").
std::string_view download_base_url();
// The pinned installer manifest of the release (installers.json) as its JSON text:
// {version, assets: [{file, sha256, size, os, arch, kind}]}.
std::string_view installer_pins();

}  // namespace vidovo::config
