/*
 * Builds exception texts by walking the chain of owned cause copies and caches each form in
 * mutable strings. Copies clone the cause so each exception owns its own chain.
 */
#include "pal/Exception.h"

namespace qel {

Exception::Exception(std::string message) : message_(std::move(message)) {}

Exception::Exception(std::string message, const Exception& cause)
    : cause_(cause.clone()), message_(std::move(message)) {}

// Cloning through the virtual clone keeps the cause's most-derived type in the copy.
Exception::Exception(const Exception& other)
    : std::exception(other),
      cause_(other.cause_ ? other.cause_->clone() : nullptr),
      message_(other.message_),
      whatCache_(other.whatCache_),
      fullCache_(other.fullCache_) {}

Exception& Exception::operator=(const Exception& other) {
  if (this != &other) {
    cause_ = other.cause_ ? other.cause_->clone() : nullptr;
    message_ = other.message_;
    whatCache_ = other.whatCache_;
    fullCache_ = other.fullCache_;
  }
  return *this;
}

Exception::~Exception() = default;

// Example: "open failed" with cause "no such file" gives "open failed: no such file". what() stays
// noexcept by catching any failure while building the text.
const char* Exception::what() const noexcept {
  try {
    // A chain whose text is empty is rebuilt on every call.
    if (whatCache_.empty()) {
      describeChain(": ", whatCache_);
    }
  } catch (...) {
    return "qel::Exception (text not available)";
  }
  return whatCache_.c_str();
}

std::string Exception::fullDescription() const {
  // The same chain gives "open failed\nno such file\n", with the final newline added once when the
  // cache is filled.
  if (fullCache_.empty()) {
    describeChain("\n", fullCache_);
    fullCache_ += "\n";
  }
  return fullCache_;
}

void Exception::describeChain(const std::string& separator, std::string& out) const {
  // The separator goes only between links, and the walk follows cause() until it is null.
  for (const Exception* link = this; link != nullptr; link = link->cause()) {
    if (link != this) {
      out += separator;
    }
    out += link->describe();
  }
}

std::string Exception::describe() const { return message_; }

std::ostream& operator<<(std::ostream& out, const Exception& e) { return out << e.what(); }

// The "Usage error: " prefix becomes part of message_ and so of every text built from it.
UsageError::UsageError(const std::string& text) : ExceptionImpl("Usage error: " + text) {}

RuntimeError::RuntimeError(const std::string& text) : ExceptionImpl(text) {}

RuntimeError::RuntimeError(const std::string& text, const Exception& cause) : ExceptionImpl(text, cause) {}

}  // namespace qel
