#include "programs/helpers.hpp"

#include "base/args.hpp"

namespace vidovo {

Result<HelperSpec> decode_helper_spec(const nlohmann::json& object) {
    Fields f(object);
    auto kind = f.string("kind");
    if (!kind) return kind.error();
    auto device = f.string("device");
    if (!device) return device.error();
    auto mode = f.optional_string("mode");
    if (!mode) return mode.error();
    auto no_images = f.optional_bool("no_images");
    if (!no_images) return no_images.error();
    auto connect_id = f.optional_string("connect_id");
    if (!connect_id) return connect_id.error();
    return HelperSpec{std::move(*kind), std::move(*device), std::move(*mode), *no_images, std::move(*connect_id)};
}

}  // namespace vidovo
