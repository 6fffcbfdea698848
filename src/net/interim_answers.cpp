/*
 * Recognises 1xx answers in the raw bytes, before a parser sees them. After `interim` the caller
 * drops `length` bytes and calls look() with the rest; after `need_more` it calls again with the
 * same bytes and those that followed. The counts carry over between calls, so an object serves one
 * answer only.
 */
#include "net/interim_answers.hpp"

#include <string>

#include <boost/system/error_category.hpp>

namespace vidovo::http {

namespace {

class InterimErrorCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "vidovo.http.interim"; }
    std::string message(int e) const override {
        switch (static_cast<InterimError>(e)) {
            case InterimError::unasked_switch:
                return "the answer switched protocols, which the request did not ask for";
            case InterimError::too_long:
                return "interim answers exceeded the 64 KiB limit";
        }
        return "interim answer";
    }
};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

boost::system::error_code interim_error_code(InterimError e) {
    // An error code points to its category, and categories compare by address, so there is one
    // lasting object.
    static const InterimErrorCategory category;
    return {static_cast<int>(e), category};
}

InterimAnswers::Step InterimAnswers::look(std::string_view arrived) {
    // "HTTP/1.1 103": the version and the status code are all it takes to tell.
    constexpr std::size_t status_end = 12;
    if (arrived.size() < status_end) return {Step::need_more};
    const bool status_line = arrived.starts_with("HTTP/") && is_digit(arrived[5]) && arrived[6] == '.' &&
                             is_digit(arrived[7]) && arrived[8] == ' ' && is_digit(arrived[9]) &&
                             is_digit(arrived[10]) && is_digit(arrived[11]);
    // What is not a status line is the final answer's, for the parser to refuse.
    if (!status_line || arrived[9] != '1') return {Step::final_head};
    if (arrived.substr(9, 3) == "101") {
        if (upgrade_asked_) return {Step::final_head};
        return {Step::failed, 0, interim_error_code(InterimError::unasked_switch)};
    }
    // Goes back three bytes, since the blank line may arrive split: after 40 bytes ending in
    // "\r\n\r" the search resumes at 37.
    const auto end = arrived.find("\r\n\r\n", scanned_ < 3 ? 0 : scanned_ - 3);
    if (end == std::string_view::npos) {
        // The unfinished answer counts too, so a head that never ends also fails.
        if (dropped_ + arrived.size() > interim_answers_limit)
            return {Step::failed, 0, interim_error_code(InterimError::too_long)};
        scanned_ = arrived.size();
        return {Step::need_more};
    }
    const std::size_t length = end + 4;
    dropped_ += length;
    scanned_ = 0;
    if (dropped_ > interim_answers_limit) return {Step::failed, 0, interim_error_code(InterimError::too_long)};
    return {Step::interim, length};
}

}  // namespace vidovo::http
