// Requests built and answers read as values, without a connection: a JSON body and its fields,
// which answers read as one JSON document, and the URLs requests and websockets go to.
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http.hpp"

namespace vidovo::http {
namespace {

using nlohmann::json;

TEST(JsonBody, OneDocumentNestedAtMost127DeepWithOnlyWhiteSpaceAfterIt) {
    // Opens depth arrays and closes them all again, so nested(2) is "[[]]" and a refusal can only
    // come from the depth.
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
    // The cut keeps the nested bodies, 254 characters and more, from flooding a failure message.
    for (const auto& c : cases) EXPECT_EQ(parse_json_body(c.body).has_value(), c.parses) << c.body.substr(0, 40);
    // has_value alone cannot show this: the document null has to come back as a value that holds
    // null, not as the empty optional that stands for a body that did not parse.
    EXPECT_EQ(parse_json_body("null"), std::optional<json>(json(nullptr)));
}

TEST(RequestBuilding, AJsonBodyKeepsAContentTypeSetBeforeIt) {
    Request request = build_request("POST", "http://127.0.0.1/v1/x");
    set_request_header(request, "Content-Type", "application/merge-patch+json");
    set_json_body(request, json::object());
    // The whole header list is compared, so a second Content-Type added along with the body would
    // fail here too.
    EXPECT_EQ(request.headers, (Headers{{"Content-Type", "application/merge-patch+json"}}));
    EXPECT_EQ(request.body, "{}");
}

TEST(Urls, OfEitherSchemeNameAnIpLiteralAndHoldNothingThatCouldSplitTheRequest) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::string scheme;
        std::string host_or_why;  // the Host field, or why not
        std::string target;
    } cases[] = {
        {"http://127.0.0.1:7313/v1/info", "http://", "127.0.0.1:7313", "/v1/info"},
        {"WS://[::1]:7313/v1/terminal?x=1", "ws://", "[::1]:7313", "/v1/terminal?x=1"},
        {"ws://127.0.0.1", "ws://", "127.0.0.1", "/"},
        {"http://127.0.0.1:7313/", "ws://", "invalid URL: only ws:// URLs are sent", ""},
        {"ws://127.0.0.1\0\r\nX-Injected: yes\r\nX:7313/v1/terminal"s, "ws://",
         "invalid URL: the host holds a control character", ""},
        {"ws://127.0.0.1:7313/v1/terminal\r\nX-Injected: yes", "ws://",
         "invalid URL: the path holds a blank or a control character", ""},
        {"ws://localhost:7313/", "ws://", "invalid URL: the host is not an IP address", ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_url(c.text, c.scheme);
        // parse_url answers either the parts or the reason for refusing as text. An accepted URL
        // that should have been refused fails as well, since its host is then compared with the
        // expected reason.
        if (const auto* url = std::get_if<Url>(&parsed)) {
            EXPECT_EQ(url->host_header, c.host_or_why) << c.text;
            EXPECT_EQ(url->target, c.target) << c.text;
        } else {
            EXPECT_EQ(std::get<std::string>(parsed), c.host_or_why) << c.text;
        }
    }
}

}  // namespace
}  // namespace vidovo::http
