// Root of the platform layer's exception family.
//
// An exception carries its own message and optionally a nested cause (an owned copy of
// another exception of the family). what() joins the chain's links with ": ",
// fullDescription() puts one link per line. Each class says what its own link reads
// through describe().
#pragma once

#include <exception>
#include <memory>
#include <ostream>
#include <string>

namespace qel {

class Exception : public std::exception {
 public:
  Exception() = default;
  explicit Exception(std::string message);
  Exception(std::string message, const Exception& cause);
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  ~Exception() override;

  // The one-line chain text; built once, then kept for the object's lifetime.
  const char* what() const noexcept override;
  // The chain with one link per line, each line ended by "\n".
  std::string fullDescription() const;
  // Appends each link's describe() text, the separator between two links.
  void describeChain(const std::string& separator, std::string& out) const;

  // Throws a copy of this object as its most-derived type.
  [[noreturn]] virtual void raise() const = 0;
  // A heap copy of this object as its most-derived type.
  virtual std::unique_ptr<Exception> clone() const = 0;
  // This link's own text.
  virtual std::string describe() const;

  const Exception* cause() const { return cause_.get(); }
  const std::string& message() const { return message_; }

 protected:
  void setMessage(std::string message) { message_ = std::move(message); }

 private:
  std::unique_ptr<Exception> cause_;
  std::string message_;
  mutable std::string whatCache_;
  mutable std::string fullCache_;
};

std::ostream& operator<<(std::ostream& out, const Exception& e);

// Implements raise() and clone() for a concrete class of the family.
template <class Derived, class Base>
class ExceptionImpl : public Base {
 public:
  using Base::Base;

  [[noreturn]] void raise() const override { throw static_cast<const Derived&>(*this); }
  std::unique_ptr<Exception> clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

// A caller used an operation the wrong way.
class UsageError : public ExceptionImpl<UsageError, Exception> {
 public:
  explicit UsageError(const std::string& text);
};

// A failure that has only a text.
class RuntimeError : public ExceptionImpl<RuntimeError, Exception> {
 public:
  explicit RuntimeError(const std::string& text);
  RuntimeError(const std::string& text, const Exception& cause);
};

}  // namespace qel
