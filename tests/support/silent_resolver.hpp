#pragma once
// A name server that never answers, for a death test's child: the child gets a mount namespace
// of its own in which the resolver's files name only a loopback socket that reads every query
// and never answers (the resolver waits 30 s a try, five tries). Programs the child starts
// inherit it.
#include <atomic>
#include <expected>
#include <memory>
#include <string>

namespace studio::test_support {

// Turns true once a query has come.
using QueryAsked = std::shared_ptr<std::atomic<bool>>;

// Failures name the step and the system error.
std::expected<QueryAsked, std::string> silence_the_resolver();

}  // namespace studio::test_support
