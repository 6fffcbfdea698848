// Requests built and answers read as values, without a connection: a JSON body and its fields, and
// which answers read as one JSON document.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http.hpp"

namespace vidovo::http {
namespace {

using nlohmann::json;

TEST(JsonBody, OneDocumentNestedAtMost127DeepWithOnlyWhiteSpaceAfterIt) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const struct {
        std::string body;
        bool parses;
    } cases[] = {
        {R"({"a":1})", true},
        {"{\"a\":1}\n", true},
        {" \t\r\n[1] \n", true},
        {"null", true},
        {"{\"a\":1}x", false},
        {"{\"a\":1}{}", false},
        {"", false},
        {"   ", false},
        {nested(127), true},
        {nested(128), false},
        {"\"caf\xc3\xa9\"", true},
        {"\"caf\xe9\"", false},  // not UTF-8
        {"{\"a\":1,}", false},
        {"[1] // note", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_json_body(c.body).has_value(), c.parses) << c.body.substr(0, 40);
    EXPECT_EQ(parse_json_body("null"), std::optional<json>(json(nullptr)));
}

TEST(RequestBuilding, AJsonBodyKeepsAContentTypeSetBeforeIt) {
    Request request = build_request("POST", "http://127.0.0.1/v1/x");
    set_request_header(request, "Content-Type", "application/merge-patch+json");
    set_json_body(request, json::object());
    EXPECT_EQ(request.headers, (Headers{{"Content-Type", "application/merge-patch+json"}}));
    EXPECT_EQ(request.body, "{}");
}

}  // namespace
}  // namespace vidovo::http
