// Whether this computer can serve screen streams to the user's other computers. RI Vidovo on Linux
// is a stream viewer only: it never installs, writes or starts a stream host, and says so.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vidovo {

// What the page shows in place of a stream host's state.
inline constexpr const char* stream_host_absent_text =
    "RI Vidovo on Linux is a stream viewer only. It does not install the stream host, so it cannot set up "
    "streaming from this computer to your other computers.";

// `stream_setup_status`: {os, state "unsupported", address null, holders [], message}. Consults
// nothing and never fails. Any thread.
nlohmann::ordered_json stream_setup_status();

// `stream_setup_enable`: {ok false, status, message, note null}, or "busy: streaming setup is
// already running" while another call is between its start and its answer. Any thread.
Result<nlohmann::ordered_json> stream_setup_enable();

// For tests: holds STREAM_SETUP_BUSY as a running call does, until the guard goes.
class StreamSetupBusyForTest {
public:
    StreamSetupBusyForTest();
    ~StreamSetupBusyForTest();
    StreamSetupBusyForTest(const StreamSetupBusyForTest&) = delete;
    StreamSetupBusyForTest& operator=(const StreamSetupBusyForTest&) = delete;
};

}  // namespace vidovo
