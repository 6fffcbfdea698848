// The connect service's device list as RI Vidovo reads it: which entries are kept, how each field
// is read, and when the whole answer is not understood.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connect/connect.hpp"

namespace vidovo {
namespace {

using nlohmann::json;

// Builds an expected device with the three optional fields (policy_key, lan_address,
// lan_seen_s_ago) unset. A case whose optional field must be refused compares against this plain
// value, so it also proves that a bad field does not cost the entry.
ConnectDevice device(std::string id, std::string name, std::string os = "") {
    return ConnectDevice{std::move(id), std::move(name), std::move(os), std::nullopt, std::nullopt, std::nullopt};
}

// Takes the device by value, so the change touches only the copy that is returned. This lets a
// table row set one optional field inline. The parameter is a plain function pointer, so the
// lambdas passed here cannot capture anything.
ConnectDevice with(ConnectDevice d, void (*change)(ConnectDevice&)) {
    change(d);
    return d;
}

struct EntryCase {
    // One list element as JSON text. It must be well-formed, since json::parse throws on bad
    // syntax before the reader under test is reached.
    std::string entry;
    std::optional<ConnectDevice> expected;  // nullopt: left out of the list
};

// The two lengths on either side of the id limit, built from a letter the rule allows, so that
// length alone decides. The parentheses matter: braces would pick the list constructor and give a
// string of two characters.
const std::string id64(64, 'a');
const std::string id65(65, 'a');

TEST(ConnectDeviceEntry, FieldsAreReadByTheirRules) {
    const std::vector<EntryCase> cases = {
        {R"({"id":"mac-1","name":"Office","os":"macos"})", device("mac-1", "Office", "macos")},
        {R"({"id":"Ab_9-z","name":"x","os":"Darwin"})", device("Ab_9-z", "x", "Darwin")},
        // the id rule: 1 to 64 letters, digits, "-" and "_"
        {R"({"name":"no id"})", std::nullopt},
        {R"({"id":7,"name":"number"})", std::nullopt},
        {R"({"id":"","name":"empty"})", std::nullopt},
        {R"({"id":"a.b","name":"full stop"})", std::nullopt},
        {R"({"id":"a b","name":"blank"})", std::nullopt},
        {R"({"id":"a/b","name":"slash"})", std::nullopt},
        {R"({"id":"ä","name":"not ASCII"})", std::nullopt},
        {R"({"id":")" + id65 + R"("})", std::nullopt},
        // names: an empty, missing or non-text name falls back to the id's first 8 characters
        {R"({"id":"abcdefghijk","name":""})", device("abcdefghijk", "abcdefgh")},
        {R"({"id":"ab12","name":""})", device("ab12", "ab12")},
        {R"({"id":"abcdefghijk"})", device("abcdefghijk", "abcdefgh")},
        {R"({"id":"abcdefghijk","name":5})", device("abcdefghijk", "abcdefgh")},
        {R"({"id":"n1","name":"  Ünïcode\u202e name "})", device("n1", "  Ünïcode\u202e name ")},
        // os: any text unchanged, else empty
        {R"({"id":"o1","name":"n","os":42})", device("o1", "n")},
        // policy_key: any text, the empty one included
        {R"({"id":"p1","name":"n","policy_key":""})",
         with(device("p1", "n"), [](ConnectDevice& d) { d.policy_key = ""; })},
        {R"({"id":"p2","name":"n","policy_key":"pk"})",
         with(device("p2", "n"), [](ConnectDevice& d) { d.policy_key = "pk"; })},
        {R"({"id":"p3","name":"n","policy_key":null})", device("p3", "n")},
        {R"({"id":"p4","name":"n","policy_key":1})", device("p4", "n")},
        // lan_address: private IPv4 in canonical form only
        {R"({"id":"l1","name":"n","lan_address":"192.168.1.20"})",
         with(device("l1", "n"), [](ConnectDevice& d) { d.lan_address = "192.168.1.20"; })},
        {R"({"id":"l2","name":"n","lan_address":"10.0.0.1"})",
         with(device("l2", "n"), [](ConnectDevice& d) { d.lan_address = "10.0.0.1"; })},
        {R"({"id":"l3","name":"n","lan_address":"8.8.8.8"})", device("l3", "n")},
        {R"({"id":"l4","name":"n","lan_address":"192.168.001.005"})", device("l4", "n")},
        {R"({"id":"l5","name":"n","lan_address":"172.32.0.1"})", device("l5", "n")},
        {R"({"id":"l6","name":"n","lan_address":"100.64.0.1"})", device("l6", "n")},
        {R"({"id":"l7","name":"n","lan_address":3232235796})", device("l7", "n")},
        // lan_seen_s_ago: a non-negative whole number only
        {R"({"id":"s1","name":"n","lan_seen_s_ago":0})",
         with(device("s1", "n"), [](ConnectDevice& d) { d.lan_seen_s_ago = 0; })},
        {R"({"id":"s2","name":"n","lan_seen_s_ago":18446744073709551615})",
         with(device("s2", "n"), [](ConnectDevice& d) { d.lan_seen_s_ago = 18446744073709551615ull; })},
        {R"({"id":"s3","name":"n","lan_seen_s_ago":12.5})", device("s3", "n")},
        {R"({"id":"s4","name":"n","lan_seen_s_ago":-3})", device("s4", "n")},
        {R"({"id":"s5","name":"n","lan_seen_s_ago":1e3})", device("s5", "n")},
        {R"({"id":"s6","name":"n","lan_seen_s_ago":12.0})", device("s6", "n")},
        {R"({"id":"s7","name":"n","lan_seen_s_ago":"12"})", device("s7", "n")},
        {R"({"id":"s8","name":"n","lan_seen_s_ago":18446744073709551616})", device("s8", "n")},
        // not an object at all
        {R"("mac-1")", std::nullopt},
        {R"(["mac-1"])", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        // Comparing optionals covers both questions at once: whether the entry was kept, and what
        // was read from it. EXPECT lets the later rows run after a failure, and the trace names
        // the row.
        EXPECT_EQ(parse_connect_device(json::parse(c.entry)), c.expected);
    }
}

TEST(ConnectDeviceEntry, IdOfExactly64BytesIsKept) {
    // The double braces make an object with one key, not an array. There is no name, so the first
    // 8 of the 64 letters are expected in its place.
    const auto parsed = parse_connect_device(json{{"id", id64}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, "aaaaaaaa");
}

// An answer counts as understood only if it is an object whose "devices" key, in exactly that
// case, holds an array. A valid "self" does not make up for a missing list.
TEST(ConnectDeviceList, RefusedAnswersAreNotUnderstood) {
    for (const char* body : {R"(null)", R"([])", R"("devices")", R"({})", R"({"devices":{}})", R"({"devices":null})",
                             R"({"self":{"id":"me","name":"Me"}})", R"({"Devices":[]})"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(parse_device_list(json::parse(body)));
    }
}

TEST(ConnectDeviceList, BadEntriesAreSkippedAndTheRestKeepTheirOrder) {
    // The raw string is closed and reopened around id65, so the text is joined before it is
    // parsed. Of the seven elements, the first, third and last survive.
    const auto body = json::parse(R"({
        "self": {"id": "me", "name": "This one"},
        "devices": [
            {"id": "first", "name": "First", "os": "linux"},
            {"name": "no id"},
            {"id": "second", "name": "Second", "os": "windows"},
            {"id": ")" + id65 + R"(", "name": "too long"},
            {"id": "a.b", "name": "full stop"},
            "not an object",
            {"id": "third", "name": "Third", "os": "macos", "lan_address": "192.168.1.20", "lan_seen_s_ago": 4}
        ],
        "unknown_key": true
    })");
    const auto list = parse_device_list(body);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->self_id, "me");
    EXPECT_EQ(list->self_name, "This one");
    auto third = device("third", "Third", "macos");
    third.lan_address = "192.168.1.20";
    third.lan_seen_s_ago = 4;
    // Vector equality checks count and order together. The extra parentheses keep the commas
    // inside the braces from being taken as macro argument separators.
    EXPECT_EQ(list->devices, (std::vector<ConnectDevice>{device("first", "First", "linux"),
                                                         device("second", "Second", "windows"), third}));
}

TEST(ConnectDeviceList, SelfIsReadWithoutTheIdRule) {
    struct Case {
        const char* body;
        // nullopt means missing or not text, while "" means an empty text was sent. The two must
        // stay distinct.
        std::optional<std::string> self_id, self_name;
    };
    // Id and name are read independently: a numeric id leaves "Me" in place, and a numeric name
    // stays unset instead of falling back to the id as a device's name would.
    const std::vector<Case> cases = {
        {R"({"devices":[]})", std::nullopt, std::nullopt},
        {R"({"self":"me","devices":[]})", std::nullopt, std::nullopt},
        {R"({"self":{},"devices":[]})", std::nullopt, std::nullopt},
        {R"({"self":{"id":"","name":""},"devices":[]})", "", ""},
        {R"({"self":{"id":"not a.safe id","name":7},"devices":[]})", "not a.safe id", std::nullopt},
        {R"({"self":{"id":3,"name":"Me"},"devices":[{"id":"x"},{}]})", std::nullopt, "Me"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto list = parse_device_list(json::parse(c.body));
        ASSERT_TRUE(list);
        EXPECT_EQ(list->self_id, c.self_id);
        EXPECT_EQ(list->self_name, c.self_name);
    }
}

TEST(ConnectDeviceList, AnEmptyOrWhollySkippedArrayIsAnEmptyList) {
    for (const char* body : {R"({"devices":[]})", R"({"devices":[1,{"id":""},{"id":"a.b"}]})"}) {
        SCOPED_TRACE(body);
        const auto list = parse_device_list(json::parse(body));
        // Separates an empty list from a refused answer, and guards the dereference that follows.
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->devices.empty());
    }
}

}  // namespace
}  // namespace vidovo
