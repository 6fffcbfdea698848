// How a failed exchange is told: its kind, and its words for the callers' error texts.
#include <cerrno>

#include "net/http_detail.hpp"

namespace vidovo::http {

bool is_out_of_descriptors(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == error_code(ENFILE, boost::system::system_category());
}

Failure failure(FailureKind kind, std::string description, bool after_head) {
    return Failure{kind, std::move(description), after_head};
}

namespace {

std::string describe(const error_code& ec) {
    if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
        return "connection closed before message completed";
    return ec.message();
}

// "8 MiB", "64 KiB" or "1000 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes != 0 && bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes != 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

Failure step_failure(const error_code& ec, bool cancelled, FailureKind kind, std::string_view what, bool after_head) {
    if (cancelled) return failure(FailureKind::cancelled, "request cancelled", after_head);
    if (ec == beast::error::timeout)
        return failure(FailureKind::timeout, std::string(what) + ": operation timed out", after_head);
    return failure(kind, std::string(what) + ": " + describe(ec), after_head);
}

Failure thrown_failure(const boost::system::system_error& e) {
    // Awaiting in a task that was cancelled throws; the caller gets its failure as a value.
    if (e.code() == asio::error::operation_aborted) return failure(FailureKind::cancelled, "request cancelled");
    // The runtime could not make a descriptor of its own (a timer's, the reactor's).
    if (is_out_of_descriptors(e.code())) return failure(FailureKind::no_descriptors, e.what());
    return failure(FailureKind::send, e.what());
}

Failure body_too_long(std::size_t limit) {
    return failure(FailureKind::too_long,
                   "the answer is longer than " + size_text(limit) + ", the most this request reads", true);
}

}  // namespace vidovo::http
