// Waiting in a test for something that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace qel::test {

// Polls done() every millisecond until it holds; false when it still does not after limit.
// The limit only bounds a failing test: it never decides a passing one.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qel::test
