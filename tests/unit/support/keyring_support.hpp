// For the tests that run against a keyring of their own (tests/standins/keyring-run): a core whose
// credential store is the real one, and a call of a command through its dispatcher.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "core/core.hpp"
#include "platform/secret_store.hpp"
#include "support/fakes.hpp"

namespace vidovo::testing {

// A core with two workers and the Secret Service store.
inline std::unique_ptr<Core> keyring_core() {
    Services services;
    services.secrets = std::make_shared<LinuxSecretStore>(std::chrono::seconds(20));
    return std::make_unique<Core>(CoreOptions{{"ri-vidovo"}, 2}, std::move(services));
}

// Dispatches `command` without arguments and waits for its answer. A keyring call must never be
// answered on the dispatching thread (the main thread in the application).
inline std::shared_ptr<FakeResolver> call_and_wait(Core& core, const std::string& command) {
    Call c(command, json::object());
    EXPECT_TRUE(invoke_handler(core, c.invoke)) << command;
    EXPECT_FALSE(c.resolver->settled()) << command << " answered on the dispatching thread";
    EXPECT_TRUE(c.resolver->wait(std::chrono::seconds(30))) << command;
    return c.resolver;
}

}  // namespace vidovo::testing
