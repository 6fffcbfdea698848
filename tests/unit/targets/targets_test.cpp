// Daemon targets and their base URLs, the path rule, and the small address and id checks that the
// daemon client and its callers share. Pure functions: no network.
#include <gtest/gtest.h>

#include "daemon/daemon.hpp"

namespace vidovo {
namespace {

// The base URL of the target that `text` names, or "error <the refusal>".
std::string base_url_of(std::string_view text) {
    const auto target = parse_daemon_target(text);
    return target ? daemon_base_url(*target) : "error " + target.error().text();
}

class HostOverride : public ::testing::Test {
protected:
    HostOverride() { set_daemon_host_override(std::nullopt); }
    ~HostOverride() override { set_daemon_host_override(std::nullopt); }
};

TEST_F(HostOverride, TargetsBecomeBaseUrls) {
    const std::string not_an_id = "error bad_request: that is not an account computer id";
    const struct {
        std::string target, expected;
    } cases[] = {
        {"local", "http://127.0.0.1:7313"},
        {"Local", "error bad_request: 'Local' is not an IP address"},
        {"LOCAL", "error bad_request: 'LOCAL' is not an IP address"},
        {"connect:Ab_9-z", "http://127.0.0.1:7314/v1/connect/dial/Ab_9-z"},
        {"connect:" + std::string(64, 'a'), "http://127.0.0.1:7314/v1/connect/dial/" + std::string(64, 'a')},
        {"connect:", not_an_id},
        {"connect:a.b", not_an_id},
        {"connect:a/b", not_an_id},
        {"connect:" + std::string(65, 'a'), not_an_id},
        {"Connect:abc", "error bad_request: 'Connect:abc' is not an IP address"},
        {"100.64.0.1", "http://100.64.0.1:7313"},
        {"100.127.255.255", "http://100.127.255.255:7313"},
        {"100.128.0.1", "error bad_request: 100.128.0.1 is not a tailnet address"},
        {"100.63.255.255", "error bad_request: 100.63.255.255 is not a tailnet address"},
        {"100.064.0.1", "error bad_request: '100.064.0.1' is not an IP address"},
        {"fd7a:115c:a1e0:0:0:0:0:1", "http://[fd7a:115c:a1e0::1]:7313"},
        {"FD7A:115C:A1E0:AB12::0001", "http://[fd7a:115c:a1e0:ab12::1]:7313"},
        {"[fd7a:115c:a1e0::1]", "error bad_request: '[fd7a:115c:a1e0::1]' is not an IP address"},
        {"fd7a:115c:a1e0::1%lo", "error bad_request: 'fd7a:115c:a1e0::1%lo' is not an IP address"},
        {"fd7a:115c:a1e1::1", "error bad_request: fd7a:115c:a1e1::1 is not a tailnet address"},
        {"::ffff:100.64.0.1", "error bad_request: ::ffff:100.64.0.1 is not a tailnet address"},
        {"100.64.0.1:7313", "error bad_request: '100.64.0.1:7313' is not an IP address"},
        {"", "error bad_request: '' is not an IP address"},
    };
    for (const auto& c : cases) EXPECT_EQ(base_url_of(c.target), c.expected) << c.target;
}

// Every caller (the gate, the dialogs' names, the approvals) reads the target through this one
// parse; the table above pins its refusals.
TEST(DaemonTargets, ParsedOnceIntoKindIdAndStandardAddress) {
    using Kind = DaemonTarget::Kind;
    auto local = parse_daemon_target("local");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->kind, Kind::local);
    auto connect = parse_daemon_target("connect:Ab_9-z");
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->kind, Kind::connect);
    EXPECT_EQ(connect->connect_id, "Ab_9-z");
    auto address = parse_daemon_target("FD7A:115C:A1E0:AB12::0001");
    ASSERT_TRUE(address);
    EXPECT_EQ(address->kind, Kind::address);
    EXPECT_EQ(address->address.text, "fd7a:115c:a1e0:ab12::1");
    EXPECT_TRUE(address->address.v6);
    EXPECT_EQ(parse_daemon_target("connect:a b").error().text(), "bad_request: that is not an account computer id");
}

TEST_F(HostOverride, MovesOnlyTheLocalTarget) {
    set_daemon_host_override("100.101.102.103");
    EXPECT_EQ(base_url_of("local"), "http://100.101.102.103:7313");
    EXPECT_EQ(local_base_url(7314), "http://100.101.102.103:7314");
    EXPECT_EQ(base_url_of("connect:abc"), "http://127.0.0.1:7314/v1/connect/dial/abc");
    set_daemon_host_override(std::nullopt);
    EXPECT_EQ(base_url_of("local"), "http://127.0.0.1:7313");
}

TEST(DaemonPath, PassesOnlyPathsThatMeanWhatTheySay) {
    const struct {
        std::string path;
        bool passes;
    } cases[] = {
        {"/v1/info", true},
        {"/v1/files/list?path=/Users/a%20b", true},
        {"/v1/stream/clients/abc?name=x&y=%C3%A9", true},
        {"/v1/files/list?path=a#b", true},  // a "#" after the "?" is query text
        {"/v1/files/get?path=/a//b/./c", true},
        // the general rule, query included
        {"v1/info", false},
        {"/V1/info", false},
        {"/v1", false},
        {"/v1/x/../y", false},
        {"/v1/a?u=http://elsewhere", false},
        {"/v1/a?p=..", false},
        {"/v1/a%2Eb", false},
        {"/v1/a?x=%2e", false},
        {"/v1/a%00", false},
        {"/v1/a?x=%00", false},
        {"/v1/a\\b", false},
        {"/v1/a\nb", false},
        {"/v1/a?x=\n", false},
        // nothing that breaks the request line, which carries the path byte for byte
        {"/v1/a b", false},
        {"/v1/a?x=a b", false},
        {"/v1/a\rb", false},
        {"/v1/a\tb", false},
        {std::string("/v1/a\0b", 7), false},
        {"/v1/a\x7f", false},
        // before the "?": no fragment, no escape, no segment that folds away
        {"/v1/", false},
        {"/v1//info", false},
        {"/v1/info/", false},
        {"/v1/./info", false},
        {"/v1/info/.", false},
        {"/v1/a#b", false},
        {"/v1/kill;x", false},  // a server that drops path parameters would obey it as /v1/kill
        {"/v1/files/list?path=a;b", true},
        {"/v1/a%20b", false},
        {"/v1/a%2fb", false},
        {"/v1/?x=1", false},
    };
    for (const auto& c : cases) {
        const auto refused = check_daemon_path(c.path);
        EXPECT_EQ(!refused, c.passes) << c.path;
        if (refused) {
            EXPECT_EQ(refused->text(), "bad_request: invalid daemon path '" + c.path + "'");
        }
    }
}

TEST(AddressChecks, PrivateIpv4) {
    for (const char* yes :
         {"10.0.0.1", "10.255.255.255", "172.16.0.0", "172.31.255.255", "192.168.1.20", "192.168.0.0"})
        EXPECT_TRUE(is_private_ipv4(yes)) << yes;
    for (const char* no :
         {"172.32.0.1", "172.15.0.1", "192.169.0.1", "10.0.0", "10.0.0.1.5", "10.0.0.256", "10.0.0.01", "010.0.0.1",
          "10.+1.0.1", " 10.0.0.1", "10.0.0.1 ", "100.64.0.1", "", "10..0.1", "10.0.0.1000", "1e1.0.0.1"})
        EXPECT_FALSE(is_private_ipv4(no)) << no;
}

TEST(AddressChecks, TailnetAddressesComeBackInTheirStandardForm) {
    const struct {
        const char* text;
        const char* standard;
        bool v6;
    } accepted[] = {
        {"100.64.0.0", "100.64.0.0", false},
        {"100.101.102.103", "100.101.102.103", false},
        {"fd7a:115c:a1e0::", "fd7a:115c:a1e0::", true},
        {"fd7a:115c:a1e0:0000:0:0:0:0001", "fd7a:115c:a1e0::1", true},
        {"fd7a:115c:a1e0:1:0:0:2:0", "fd7a:115c:a1e0:1::2:0", true},
        {"fd7a:115c:a1e0:ffff:ffff:ffff:ffff:ffff", "fd7a:115c:a1e0:ffff:ffff:ffff:ffff:ffff", true},
    };
    for (const auto& c : accepted) {
        const auto got = is_tailnet_address(c.text);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(got->text, c.standard);
        EXPECT_EQ(got->v6, c.v6) << c.text;
    }
}

TEST(IdChecks, LengthRulesBelongToTheCallers) {
    EXPECT_TRUE(is_safe_id(""));
    EXPECT_TRUE(is_safe_id("Ab_9-z"));
    EXPECT_FALSE(is_safe_id("a.b"));
    EXPECT_FALSE(is_safe_id("é"));
    EXPECT_FALSE(has_non_token_char(""));
    EXPECT_FALSE(has_non_token_char("acct.v2_x-Y9"));
    for (const char* bad : {"a b", "a/b", "a:b", "a\x80"}) EXPECT_TRUE(has_non_token_char(bad)) << bad;
    EXPECT_FALSE(is_account_computer_id(""));
    EXPECT_TRUE(is_account_computer_id(std::string(64, 'x')));
    EXPECT_FALSE(is_account_computer_id(std::string(65, 'x')));
}

}  // namespace
}  // namespace vidovo
