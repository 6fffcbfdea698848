#pragma once

// What every coroutine of ours awaits with, and the one rule about temporaries in a co_await that
// the code follows because of GCC 12.
//
// GCC 12 destroys some temporaries of a co_await expression twice: a lambda (its closure) and an
// aggregate built inside the expression, with braces or, as C++20 allows, with parentheses,
// whatever takes them: a coroutine by value or by reference, or a plain function that passes them
// on (wrapping the call in a non-coroutine does not help). A closure that owns a std::string is
// freed twice. The smallest case, with any coroutine task type:
//
//     struct Opts { std::string name; };
//     ready take(Opts o);                               // an awaitable, not a coroutine
//     co_await take(Opts{std::string(100, 'y')});       // AddressSanitizer: double-free
//     co_await take(Opts(std::string(100, 'y')));       // the same: parentheses build it too
//     co_await take([s] { use(s); });                   // the same, through a closure
//
// Not affected: a function's result, a class with a constructor of its own (Opts(...) or
// Opts{...} when Opts has one), a named local moved or copied into the call, a co_await in a
// condition (`if (co_await ...)`, `if (auto x = co_await ...; x)`). Clang has no such fault, nor
// GCC 13 and later.
//
// The rule: name such a value before the co_await (`auto job = [s] {...}; co_await run(job);`).
// A braced list of a std::initializer_list inside a co_await does not compile under GCC 12
// ("array used as initializer"); name it first too. tests/layout/check_coawait.py finds the
// places that break the rule (it knows an aggregate by its definition in the tree); it and this
// note can go once the oldest compiler we build with is GCC 13 or clang.
//
// GCC 12 also builds a switch whose condition is a co_await wrong: the coroutine crashes when it
// resumes (`switch (co_await wait()) { case ...: co_return ...; }`, -O2). Name the value first
// (`const auto got = co_await wait(); switch (got) ...`); the same script finds the places.
//
// GCC 12 also warns, at some optimisation levels, that Asio frees a coroutine frame with a
// mismatched operator delete (GCC bug 109224); the frame is allocated and freed by one class.
// The top CMakeLists.txt turns that warning off for GCC before 13.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vidovo {

// Completion token of awaited operations whose error is an answer, not an exception:
// `auto [ec, n] = co_await sock.async_read_some(buffer, use_tuple);`
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace vidovo
