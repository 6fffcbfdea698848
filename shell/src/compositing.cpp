// Whether the web view composites its frames: see shell/detail/compositing.hpp.
#include "shell/detail/compositing.hpp"

#include <string>
#include <system_error>

namespace shell::detail {

bool has_render_node(const std::filesystem::path& dri) {
    std::error_code error;
    for (std::filesystem::directory_iterator entry(dri, error), end; !error && entry != end; entry.increment(error))
        if (entry->path().filename().native().starts_with("renderD")) return true;
    return false;
}

}  // namespace shell::detail
