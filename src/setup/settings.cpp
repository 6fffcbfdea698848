#include "setup/settings.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "net/http.hpp"
#include "setup/files.hpp"

namespace vidovo {

namespace {

using nlohmann::json;

// The object a settings file holds (members sorted by key), or the "not readable" error naming
// the member setup came to change. Blank text counts as an empty object.
Result<json> settings_object(const std::optional<std::string>& current, const std::string& key) {
    if (!current || trim_space(*current).empty()) return json::object();
    auto parsed = http::parse_json_body(*current);
    if (!parsed || !parsed->is_object())
        return make_error("", "the existing " + key + " settings file is not readable; RI Vidovo left it alone");
    return std::move(*parsed);
}

// Pretty-printed, two-space indent, sorted keys, one line feed at the end.
std::string written_form(const json& object) { return object.dump(2) + "\n"; }

}  // namespace

Status update_settings_file(const std::filesystem::path& file, const SettingsTransform& transform) {
    auto current = read_settings_text(file);
    if (!current) return std::move(current).error();
    auto next = transform(*current);
    if (!next) return std::move(next).error();
    if (*current && **current == *next) return success();
    return write_file_atomically(file, *next, 0600);
}

Result<std::string> set_connect_only(const std::optional<std::string>& current) {
    auto object = settings_object(current, "connect_only");
    if (!object) return std::move(object).error();
    (*object)["connect_only"] = true;  // no change when it was true already
    return written_form(*object);
}

Result<std::string> set_direct_mode(const std::optional<std::string>& current) {
    auto object = settings_object(current, "mode");
    if (!object) return std::move(object).error();
    const auto mode = object->find("mode");
    const bool kept =
        mode != object->end() && mode->is_string() &&
        (mode->get_ref<const std::string&>() == "direct" || mode->get_ref<const std::string&>() == "both");
    if (!kept) (*object)["mode"] = "direct";
    return written_form(*object);
}

Status write_daemon_settings(const std::filesystem::path& folder) {
    if (auto ready = ensure_folder(folder); !ready) return ready;
    if (auto done = update_settings_file(folder / "config.json", set_connect_only); !done) return done;
    return update_settings_file(folder / "connect.json", set_direct_mode);
}

}  // namespace vidovo
