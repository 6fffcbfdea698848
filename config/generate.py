#!/usr/bin/python3
"""Turns the configuration, capability and installer-pin data files into C++ (config_data.cpp), and
the error texts into a header of constants (vidovo/error_texts.hpp).

The capability file names permissions; each is looked up in the manifests (ours under
"__app-acl__", one per shell component or plugin) and resolved into one grant entry per command,
so that the running program only has to look a command up.

The error texts are the words that native failures begin with where the page tells those failures
apart by them (the page imports the same file): the native side makes its messages from these
constants, so the two cannot drift apart.
"""
import json
import os
import re
import struct
import sys
import zlib

APP_ACL = "__app-acl__"


def fail(message):
    sys.exit(f"generate.py: {message}")


def full_command(manifest, command):
    if manifest == APP_ACL:
        return command
    plugin = manifest[len("core:"):] if manifest.startswith("core:") else manifest
    return f"plugin:{plugin}|{command}"


def build_permissions(caps):
    perms = {}  # (manifest, name) -> (command, allow)
    for command in caps["app"]:
        kebab = command.replace("_", "-")
        perms[(APP_ACL, f"allow-{kebab}")] = (command, True)
        perms[(APP_ACL, f"deny-{kebab}")] = (command, False)
    for manifest, commands in caps["manifests"].items():
        for command in commands:
            kebab = command.replace("_", "-")
            perms[(manifest, f"allow-{kebab}")] = (full_command(manifest, command), True)
            perms[(manifest, f"deny-{kebab}")] = (full_command(manifest, command), False)
    for ident, scope in caps["scopes"].items():
        manifest, _, name = ident.rpartition(":")
        if manifest not in caps["manifests"] or scope["command"] not in caps["manifests"][manifest]:
            fail(f"scoped permission {ident} names an unknown command")
        perms[(manifest, name)] = (full_command(manifest, scope["command"]), True)
    return perms


def resolve_grant(caps, perms):
    if caps["context"] != "local":
        fail("only local pages may be granted anything")
    (window,) = caps["windows"]
    grant = {}
    for ident in caps["permissions"]:
        manifest, _, name = ident.rpartition(":")
        manifest = manifest or APP_ACL
        if (manifest, name) not in perms:
            fail(f"unknown permission {ident}")
        command, allow = perms[(manifest, name)]
        if not allow:
            fail(f"{ident}: the grant holds no denials")
        if command in grant:
            fail(f"{command} is granted twice")
        scope = caps["scopes"].get(ident)
        scope_text = ""
        if scope is not None:
            scope_text = json.dumps({"allow": scope["allow"], "deny": scope["deny"]}, separators=(",", ":"))
        grant[command] = (window, scope_text)
    return grant


def png(width, height, pixel):
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def inside_rounded(x, y, left, top, right, bottom, radius):
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def screen_glyph(x, y, size):
    """A display with a stand, in a size x size box: True where the glyph is drawn."""
    s = size / 64.0
    px, py = (x + 0.5) / s, (y + 0.5) / s
    outer = inside_rounded(px, py, 6, 10, 58, 46, 5)
    inner = inside_rounded(px, py, 11, 15, 53, 41, 2)
    stand = 29 <= px <= 35 and 46 <= py <= 53
    foot = inside_rounded(px, py, 20, 52, 44, 57, 2)
    return (outer and not inner) or stand or foot


def window_icon(x, y):
    if not inside_rounded(x + 0.5, y + 0.5, 0, 0, 32, 32, 7):
        return (0, 0, 0, 0)
    if screen_glyph(x, y, 32):
        return (255, 255, 255, 255)
    return (37, 99, 235, 255)


def tray_icon(x, y):
    return (0, 0, 0, 255) if screen_glyph(x, y, 64) else (0, 0, 0, 0)


def cpp_string(text):
    return json.dumps(text, ensure_ascii=False)


def cpp_bytes(name, data):
    body = ",".join(str(b) for b in data)
    return f"const std::uint8_t {name}[] = {{{body}}};\n"


IDENTIFIER = re.compile(r"[a-z][a-z0-9_]*")
# The code of a command error, as the page reads it back ("<kind>: <message>").
KIND = re.compile(r"[a-z0-9_]+")


def error_text_rows(table, section, words):
    """The rows of one section as (name, kind, text), each checked."""
    rows = []
    for name, row in table[section].items():
        if not IDENTIFIER.fullmatch(name):
            fail(f"error_texts.json: {section}.{name} is not a C++ name")
        if not KIND.fullmatch(row["kind"]):
            fail(f"error_texts.json: {section}.{name} has no command-error kind")
        if not row[words]:
            fail(f"error_texts.json: {section}.{name} has no words")
        rows.append((name, row["kind"], row[words]))
    return rows


def error_texts_header(table):
    local = error_text_rows(table, "localTexts", "begins")
    here = error_text_rows(table, "thisComputerWords", "text")
    names = [name for name, _, _ in local + here]
    if len(set(names)) != len(names):
        fail("error_texts.json names a row twice")
    out = ["// Generated by config/generate.py from error_texts.json. Do not edit.\n"]
    out.append("#pragma once\n\n#include <string_view>\n\nnamespace vidovo::config::error_texts {\n\n")
    out.append("// How each failure of this computer's own that the page tells apart by its words begins.\n")
    for name, _, text in local:
        out.append(f"inline constexpr std::string_view {name} = {cpp_string(text)};\n")
    out.append("// Whole messages that the page words anew when the request went to this computer's own daemon.\n")
    for name, _, text in here:
        out.append(f"inline constexpr std::string_view {name} = {cpp_string(text)};\n")
    out.append("\n// Every row, with the kind its command error has: \"<kind>: <text>...\".\n")
    out.append("struct Row {\n    std::string_view name, kind, text;\n};\n")
    for array, rows in (("local_texts", local), ("this_computer_words", here)):
        out.append(f"inline constexpr Row {array}[] = {{\n")
        for name, kind, _ in rows:
            out.append(f"    {{{cpp_string(name)}, {cpp_string(kind)}, {name}}},\n")
        out.append("};\n")
    out.append("\n}  // namespace vidovo::config::error_texts\n")
    return "".join(out)


def write_if_changed(path, text):
    # An unchanged file keeps its time, so what includes it is not built again.
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    app_path, caps_path, out_path, pins_path, errors_path, header_path = sys.argv[1:7]
    with open(errors_path, encoding="utf-8") as f:
        write_if_changed(header_path, error_texts_header(json.load(f)))
    with open(app_path, encoding="utf-8") as f:
        app = json.load(f)
    with open(caps_path, encoding="utf-8") as f:
        caps = json.load(f)
    with open(pins_path, encoding="utf-8") as f:
        pins_text = f.read()
    # Only its syntax is checked here: the running program checks every pin it uses.
    json.loads(pins_text)
    base_url = app["downloadBaseUrl"]
    if base_url.endswith("/"):
        fail("downloadBaseUrl is written without a trailing /")
    perms = build_permissions(caps)
    grant = resolve_grant(caps, perms)
    if len(app["csp"]) != 11:
        fail("the content security policy has eleven directives")
    w = app["window"]
    pkg = app["package"]
    out = []
    out.append("// Generated by config/generate.py from app.json, capabilities.json and installers.json. Do not edit.\n")
    out.append('#include "vidovo/app_config.hpp"\n\nnamespace vidovo::config {\nnamespace {\n\n')
    out.append("constexpr Identity identity_value{\n")
    for value in (app["productName"], app["version"], app["identifier"], pkg["name"], pkg["version"],
                  pkg["authors"], pkg["description"], app["build"]["devUrl"], app["build"]["frontendDist"],
                  app["scheme"], app["host"], app["windowStateFile"]):
        out.append(f"    {cpp_string(value)},\n")
    out.append("};\n\n")
    flags = ", ".join("true" if w[k] else "false" for k in ("center", "resizable", "visible", "decorations"))
    out.append(f"constexpr Window window_value{{{cpp_string(w['label'])}, {cpp_string(w['page'])}, "
               f"{cpp_string(w['title'])}, {w['width']}, {w['height']}, {w['minWidth']}, {w['minHeight']}, {flags}}};\n\n")
    out.append("constexpr CspDirective csp_value[] = {\n")
    for name, sources in app["csp"]:
        out.append(f"    {{{cpp_string(name)}, {cpp_string(sources)}}},\n")
    out.append("};\n\n")
    out.append("constexpr Grant grant_value[] = {\n")
    for command in sorted(grant):
        window, scope = grant[command]
        out.append(f"    {{{cpp_string(command)}, {cpp_string(window)}, true, {cpp_string(scope)}}},\n")
    out.append("};\n\n")
    out.append("constexpr std::string_view app_command_value[] = {\n")
    for command in sorted(caps["app"]):
        out.append(f"    {cpp_string(command)},\n")
    out.append("};\n\n")
    out.append("constexpr Permission permission_value[] = {\n")
    for (manifest, name) in sorted(perms):
        command, allow = perms[(manifest, name)]
        out.append(f"    {{{cpp_string(manifest)}, {cpp_string(name)}, {cpp_string(command)}, {'true' if allow else 'false'}}},\n")
    out.append("};\n\n")
    out.append(cpp_bytes("window_icon_value", png(32, 32, window_icon)))
    out.append(cpp_bytes("tray_icon_value", png(64, 64, tray_icon)))
    policy = "; ".join(f"{name} {sources}" for name, sources in app["csp"])
    out.append("\n}  // namespace\n\n")
    out.append("const Identity& identity() { return identity_value; }\n")
    out.append("const Window& main_window() { return window_value; }\n")
    out.append("std::span<const CspDirective> csp_directives() { return csp_value; }\n")
    out.append("std::span<const Grant> grants() { return grant_value; }\n")
    out.append("std::span<const std::string_view> app_commands() { return app_command_value; }\n")
    out.append("std::span<const Permission> permissions() { return permission_value; }\n")
    out.append("std::span<const std::uint8_t> window_icon_png() { return window_icon_value; }\n")
    out.append("std::span<const std::uint8_t> tray_icon_png() { return tray_icon_value; }\n")
    out.append(f"std::string content_security_policy() {{ return {cpp_string(policy)}; }}\n")
    out.append(f"std::string_view download_base_url() {{ return {cpp_string(base_url)}; }}\n")
    out.append(f"std::string_view installer_pins() {{ return {cpp_string(pins_text)}; }}\n")
    out.append("\n}  // namespace vidovo::config\n")
    write_if_changed(out_path, "".join(out))


if __name__ == "__main__":
    main()
