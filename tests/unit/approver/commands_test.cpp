// The approver key's commands, registering another computer's key and the keychain check, through
// the dispatcher as the page reaches them: a store and a dialog of the test's own, and the stand-in
// `zv` tool.
#include <variant>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "approver/key.hpp"
#include "approver/registration.hpp"
#include "core/core.hpp"
#include "programs/zv_locator.hpp"
#include "support/fake_services.hpp"
#include "support/fakes.hpp"
#include "support/leaf_support.hpp"

namespace vidovo {
namespace {

using json = nlohmann::json;
using leaf_test::ScopedEnv;
using leaf_test::TempDir;
using testing::FakeConfirm;
using testing::FakeSecretStore;

const std::string pubkey = "0FNr6gUJ/t1JYbr0jYqoj4a9T6uGGuZ2J/Nz9aKqzYA=";

// The cached key outlives any one core, so it is dropped on both sides: before, so that a key from
// an earlier test is not answered here, and after, so that this test's key does not leak into the
// next.
struct Commands : ::testing::Test {
    void SetUp() override { drop_cached_approver_key(); }
    void TearDown() override { drop_cached_approver_key(); }

    // Shared with the core, so a test can still inspect or break the store while commands run, and
    // stored keys survive core.reset().
    std::shared_ptr<FakeSecretStore> store = std::make_shared<FakeSecretStore>();
    std::shared_ptr<FakeConfirm> confirm = std::make_shared<FakeConfirm>();
    std::unique_ptr<Core> core;

    // Builds the core once and then returns the same one. The services are taken at that moment,
    // so assigning a new `confirm` later has no effect until core.reset() makes the next call
    // build again.
    Core& the_core() {
        if (!core) {
            Services services;
            services.secrets = store;
            services.confirm = confirm;
            core = std::make_unique<Core>(CoreOptions{{"ri-vidovo"}, 2}, std::move(services));
        }
        return *core;
    }
    // Dispatches and waits for the answer: its value, or its error text.
    std::variant<json, std::string> call(const std::string& command, json args = json::object()) {
        testing::Call c(command, std::move(args));
        EXPECT_TRUE(invoke_handler(the_core(), c.invoke)) << command;
        // The wait is bounded, so a command that never answers fails the test instead of hanging
        // it. A tool timeout under test has to be shorter than these 20 s.
        EXPECT_TRUE(c.resolver->wait(std::chrono::seconds(20))) << command;
        if (auto error = c.resolver->error()) return *error;
        // A command that answered without a value comes back as JSON null.
        return c.resolver->value().value_or(json());
    }
};

// Unwraps an answer that should be a value. An error is recorded as a non-fatal failure along with
// its text, and null is returned, so the calling test runs on and its own comparison usually fails
// too.
json value_of(const std::variant<json, std::string>& answer) {
    if (auto* error = std::get_if<std::string>(&answer)) {
        ADD_FAILURE() << "error: " << *error;
        return json();
    }
    return std::get<json>(answer);
}

// The mirror of value_of: an unexpected value is recorded as a failure and an empty string is
// returned.
std::string error_of(const std::variant<json, std::string>& answer) {
    if (auto* value = std::get_if<json>(&answer)) {
        ADD_FAILURE() << "value: " << value->dump();
        return {};
    }
    return std::get<std::string>(answer);
}

TEST_F(Commands, ApproverInfoMakesTheKeyOnceAndAnswersItFromTheCache) {
    const json first = value_of(call("approver_info"));
    ASSERT_TRUE(first.is_object());
    // 32 key bytes in padded Base64 take 11 groups of 4 characters, which makes 44.
    EXPECT_EQ(first["pubkey"].get<std::string>().size(), 44u);
    EXPECT_EQ(first["fingerprint"].get<std::string>().size(), 16u);
    const int reads = store->reads();
    EXPECT_EQ(value_of(call("approver_info")), first);
    // An unchanged read count proves that the second answer came from the cache; equal answers
    // alone would also fit a second read of the store.
    EXPECT_EQ(store->reads(), reads);
}

TEST_F(Commands, ApproverInfoPassesTheStoresErrorOn) {
    store->fail_reads(make_error("keychain",
                                 "Couldn't access platform secure storage: locked. The desktop keyring did "
                                 "not answer (is it locked?)."));
    EXPECT_EQ(error_of(call("approver_info")),
              "keychain: Couldn't access platform secure storage: locked. The desktop keyring did not answer (is it "
              "locked?).");
    // The failed read above must not have cached anything, or this corrupt entry would never be
    // looked at.
    store->put(std::string(approver_seed_account), "not base64!");
    store->fail_reads(std::nullopt);
    EXPECT_EQ(error_of(call("approver_info")), "keychain: stored approver key is corrupt");
    EXPECT_EQ(store->get(std::string(approver_seed_account)), "not base64!") << "a stored key must never be replaced";
}

TEST_F(Commands, ApproverResetAsksThenReplacesTheKey) {
    const json before = value_of(call("approver_info"));

    confirm = std::make_shared<FakeConfirm>(FakeConfirm::always(ConfirmAnswer::does_not_fit));
    // The old core still holds the previous dialog. The key carries over, because the store and
    // the cache both live outside the core.
    core.reset();
    EXPECT_EQ(error_of(call("approver_reset")), testing::question_not_shown);
    EXPECT_EQ(value_of(call("approver_info")), before);

    confirm = std::make_shared<FakeConfirm>(FakeConfirm::always(false));
    core.reset();
    EXPECT_EQ(error_of(call("approver_reset")), "cancelled: the key was kept");
    // This dialog object is new, so the count covers just this reset and not the earlier attempt.
    ASSERT_EQ(confirm->asked().size(), 1u);
    EXPECT_EQ(confirm->asked()[0].title, "Make a new approver key?");
    EXPECT_EQ(confirm->asked()[0].message,
              "The current key is thrown away. Every machine that trusts it has to register the new one again "
              "before you can approve from here.");
    EXPECT_EQ(confirm->asked()[0].action, "Make a new key");
    EXPECT_EQ(value_of(call("approver_info")), before);

    // A failed delete keeps the key, cached and stored.
    confirm = std::make_shared<FakeConfirm>(FakeConfirm::always(true));
    core.reset();
    store->fail_removes(make_error("keychain",
                                   "Platform secure storage failure: refused. The desktop keyring did not "
                                   "answer (is it locked?)."));
    EXPECT_EQ(
        error_of(call("approver_reset")),
        "keychain: Platform secure storage failure: refused. The desktop keyring did not answer (is it locked?).");
    // The delete was confirmed but failed, so the old key must still be the one answered; a new
    // key made before the delete succeeded would show up here.
    EXPECT_EQ(value_of(call("approver_info")), before);

    store->fail_removes(std::nullopt);
    const json after = value_of(call("approver_reset"));
    EXPECT_NE(after["pubkey"], before["pubkey"]);
    EXPECT_EQ(value_of(call("approver_info")), after);
    // Without this the next answer could come from the cache and would say nothing about what was
    // stored.
    drop_cached_approver_key();
    EXPECT_EQ(value_of(call("approver_info")), after) << "the new key was not stored";
}

TEST_F(Commands, ApproverResetWithNoStoredKeyStillMakesOne) {
    const json made = value_of(call("approver_reset"));
    EXPECT_EQ(made["pubkey"].get<std::string>().size(), 44u);
    EXPECT_TRUE(store->get(std::string(approver_seed_account)));
}

// Both an absent probe entry and a present one count as a working keychain; only a failing read
// gives false. An entry that is already there must be left as it was.
TEST_F(Commands, KeychainStatusReadsTheProbeOnly) {
    EXPECT_EQ(value_of(call("keychain_status")), json(true));
    store->put("probe", "left by someone");
    EXPECT_EQ(value_of(call("keychain_status")), json(true));
    EXPECT_EQ(store->get("probe"), "left by someone");
    store->fail_reads(make_error("keychain",
                                 "Couldn't access platform secure storage: no. The desktop keyring did not "
                                 "answer (is it locked?)."));
    EXPECT_EQ(value_of(call("keychain_status")), json(false));
    EXPECT_FALSE(store->get(std::string(approver_seed_account))) << "the check must write nothing";
}

TEST(ApproverRegistration, WhichKeysAndLabelsAreAccepted) {
    const std::string letters(44, 'A');
    // The cases after the two wrong lengths all total 44 bytes, for example 22 + 1 + 21 or 42 plus
    // a two-byte character, so it is the alphabet and not the length that refuses them.
    const std::vector<std::pair<std::string, bool>> keys{
        {pubkey, true},
        {letters, true},  // decodes to 33 bytes: the tool, not this check, judges that
        {std::string(43, 'A'), false},
        {std::string(45, 'A'), false},
        {" " + std::string(43, 'A'), false},  // not trimmed
        {std::string(43, 'A') + " ", false},
        {std::string(22, 'A') + " " + std::string(21, 'A'), false},
        {std::string(43, 'A') + "-", false},  // the URL-safe alphabet is not this one
        {std::string(43, 'A') + "_", false},
        {std::string(42, 'A') + "\xc3\xa9", false},  // 44 bytes, not all Base64
    };
    for (const auto& [key, accepted] : keys) EXPECT_EQ(is_approver_pubkey(key), accepted) << key;

    // 60 letters plus four multi-byte characters are 64 characters but 60 + 2 + 2 + 3 + 4 = 71
    // bytes, so this label passes only if the limit counts characters.
    const std::string sixty_four_wide = std::string(60, 'x') + "\xc3\xa9\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91";
    // An empty optional means refused. Trimming comes before counting: 64 letters with two spaces
    // on either side are 68 characters, yet accepted. It also removes U+3000, while control
    // characters inside a label are refused rather than removed.
    const std::vector<std::pair<std::string, std::optional<std::string>>> labels{
        {"laptop", "laptop"},
        {"  laptop \u3000", "laptop"},
        {"my laptop", "my laptop"},
        {sixty_four_wide, sixty_four_wide},
        {"  " + std::string(64, 'x') + "  ", std::string(64, 'x')},
        {std::string(65, 'x'), std::nullopt},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
        {"my\tlaptop", std::nullopt},
        {"my\nlaptop", std::nullopt},
        {"my\x7flaptop", std::nullopt},
        {"my\xc2\x85laptop", std::nullopt},  // U+0085, a C1 control
    };
    for (const auto& [label, trimmed] : labels) {
        auto got = approver_label(label);
        if (trimmed) {
            // Fatal, because the next line dereferences the result.
            ASSERT_TRUE(got) << label << ": " << got.error().text();
            EXPECT_EQ(*got, *trimmed);
        } else {
            ASSERT_FALSE(got) << label;
            EXPECT_EQ(got.error().text(), "bad_request: the label must be 1 to 64 characters") << label;
        }
    }
    // The tool would take a label beginning with "-" for an option.
    for (const char* label : {"-h", " --label=x", "-"}) {
        // " --label=x" starts with a space, so it is refused only if the check looks at the
        // trimmed label.
        auto got = approver_label(label);
        ASSERT_FALSE(got) << label;
        EXPECT_EQ(got.error().text(),
                  "bad_request: the label must not begin with \"-\" (the zv tool would read it as an option)");
    }
}

// A home whose ~/.local/bin/zv is the stand-in, and its log.
struct ZvStandin {
    // Must stay the first member: the initialisers below use its path, and since members are
    // destroyed in reverse order, the directory outlasts them.
    TempDir tmp;
    ScopedEnv home{"HOME", tmp.path().string()};
    ScopedEnv log_env{"ZV_STANDIN_LOG", (tmp.path() / "zv.log").string()};
    // Set in the test's own environment so that the log can show the tool was started without it.
    ScopedEnv join_code{"ZV_JOIN_CODE", "zvj3.must-never-reach-a-child"};
    std::optional<ScopedEnv> scenario;
    explicit ZvStandin(std::optional<std::string> approver = std::nullopt, bool installed = true) {
        if (approver) scenario.emplace("ZV_STANDIN_APPROVER", *approver);
        if (!installed) return;
        tmp.mkdir(".local/bin");
        std::filesystem::create_symlink(leaf_test::standin_zv(), tmp.path() / ".local/bin/zv");
    }
    std::string log() const { return leaf_test::read_file(tmp.path() / "zv.log"); }
};

TEST_F(Commands, ZvApproverAddRefusesBadArgumentsBeforeAnyDialog) {
    ZvStandin zv;
    const std::vector<std::pair<json, std::string>> cases{
        {{{"pubkey", "short"}, {"label", ""}},
         "bad_request: that is not an ed25519 public key (44 characters of base64)"},
        {{{"pubkey", pubkey}, {"label", std::string(65, 'x')}}, "bad_request: the label must be 1 to 64 characters"},
        {{{"pubkey", pubkey}, {"label", "--help"}},
         "bad_request: the label must not begin with \"-\" (the zv tool would read it as an option)"},
    };
    for (const auto& [args, error] : cases) EXPECT_EQ(error_of(call("zv_approver_add", args)), error) << args.dump();
    EXPECT_TRUE(confirm->asked().empty());
    // An empty log means the tool was never started.
    EXPECT_EQ(zv.log(), "");
}

TEST_F(Commands, ZvApproverAddShowsWhatItRegistersAndRunsTheTool) {
    ZvStandin zv;
    const json answer = value_of(call("zv_approver_add", {{"pubkey", pubkey}, {"label", "  work laptop "}}));
    EXPECT_EQ(answer, (json{{"ok", true}, {"code", 0}, {"output", "approver \"work laptop\" added"}}));
    ASSERT_EQ(confirm->asked().size(), 1u);
    const auto asked = confirm->asked().at(0);
    EXPECT_EQ(asked.title, "Register an approver key");
    EXPECT_EQ(asked.action, "Register");
    EXPECT_EQ(asked.message,
              "Let the approver key \"work laptop\" decide requests on this machine?\n\nWhoever holds that key can "
              "approve what other devices ask this machine to do (run commands, control the screen, change files) "
              "from another device. Only continue if the key is yours.\n\n" +
                  pubkey);
    const std::string log = zv.log();
    // Tabs separate the logged arguments, so this shows that the label reached the tool trimmed
    // and as one argument, despite the space in it.
    EXPECT_NE(log.find("args\tapprover\tadd\t" + pubkey + "\t--label\twork laptop\n"), std::string::npos) << log;
    EXPECT_NE(log.find("join_code unset"), std::string::npos) << log;
}

// A tool that ran and failed is still an answer, not a command error: exit code 2 comes back with
// its output, and a killed tool has no exit code, so `code` is null.
TEST_F(Commands, ZvApproverAddAnswersTheToolsOutcome) {
    struct Case {
        const char* scenario;
        json answer;
    };
    const std::vector<Case> cases{
        {"fail", {{"ok", false}, {"code", 2}, {"output", "checking the key...\nzv: that key is already registered"}}},
        {"killed", {{"ok", false}, {"code", nullptr}, {"output", ""}}},
    };
    for (const auto& c : cases) {
        ZvStandin zv(c.scenario);
        EXPECT_EQ(value_of(call("zv_approver_add", {{"pubkey", pubkey}, {"label", "laptop"}})), c.answer) << c.scenario;
    }
}

TEST_F(Commands, ZvApproverAddErrors) {
    {
        confirm = std::make_shared<FakeConfirm>(FakeConfirm::always(false));
        core.reset();
        ZvStandin zv;
        EXPECT_EQ(error_of(call("zv_approver_add", {{"pubkey", pubkey}, {"label", "laptop"}})),
                  "cancelled: the key was not registered");
        confirm = std::make_shared<FakeConfirm>(FakeConfirm::always(ConfirmAnswer::does_not_fit));
        core.reset();
        EXPECT_EQ(error_of(call("zv_approver_add", {{"pubkey", pubkey}, {"label", "laptop"}})),
                  testing::question_not_shown);
        EXPECT_EQ(zv.log(), "");
    }
    confirm = std::make_shared<FakeConfirm>();
    core.reset();
    // If a tool can be found even with neither argument given, the not-found answer cannot be
    // staged on this machine, so the case is skipped.
    if (!find_zv_cli_from(std::nullopt, std::nullopt)) {
        ZvStandin none(std::nullopt, false);
        EXPECT_EQ(error_of(call("zv_approver_add", {{"pubkey", pubkey}, {"label", "laptop"}})),
                  "not_found: the zv command line tool is not bundled with this build and is not installed on this "
                  "machine.");
    }
    ZvStandin hung("hang");
    // Applies to the current core only; a later core.reset() would bring back the default of 30 s,
    // which is longer than call() waits.
    the_core().state.timings.approver_add_s = 1;
    EXPECT_EQ(error_of(call("zv_approver_add", {{"pubkey", pubkey}, {"label", "laptop"}})),
              "timeout: `zv approver` did not finish in 1 s");
    // Read from a fresh Timings, because this core's value was just shortened.
    EXPECT_EQ(Timings{}.approver_add_s, 30u);
}

}  // namespace
}  // namespace vidovo
