// The text of the exception an action raises.
#pragma once

#include <functional>
#include <string>

namespace qel::test {

// what() of the E that action raises; "(not raised)" when it raises none.
template <class E>
std::string raisedText(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& e) {
    return e.what();
  }
  return "(not raised)";
}

}  // namespace qel::test
