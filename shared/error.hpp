// Errors as values.
//
// Every operation that can fail returns `Result<T>` (a `tl::expected<T, Error>`).
// An `Error` is a root message plus a chain of context messages that each layer
// adds where it knows what it was doing ("Opening the song store: ..."). A few
// errors must be recognised by callers (a worker refusal, a cancelled download):
// they carry a typed detail that `Error::find<T>()` looks up, wherever in the
// chain the error now sits.
//
// Errors are plain values: cheap to copy, safe to pass between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tunewick {

// Base of the typed details that callers recognise by type.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  explicit Error(std::string message) : messages_{std::move(message)} {}

  // An error that callers can recognise with find<D>().
  template <class D>
  static Error typed(D detail, std::string message) {
    Error e(std::move(message));
    e.detail_ = std::make_shared<const D>(std::move(detail));
    return e;
  }

  // The operating system's error for `errno_value`, as strerror words it.
  static Error system(int errno_value);

  // Wraps this error in an outer context message.
  Error& context(std::string outer) & {
    messages_.push_back(std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    messages_.push_back(std::move(outer));
    return std::move(*this);
  }

  // The outermost message: what a user sees first.
  const std::string& message() const { return messages_.back(); }

  // Every message, outermost first.
  std::vector<std::string> chain() const { return {messages_.rbegin(), messages_.rend()}; }

  // The chain as one line, outermost first, joined by ": ".
  std::string chain_text() const;

  // The typed detail of type D, or nullptr when this error carries none.
  template <class D>
  const D* find() const {
    return dynamic_cast<const D*>(detail_.get());
  }

 private:
  std::vector<std::string> messages_;  // root first, outermost last
  std::shared_ptr<const ErrorDetail> detail_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
inline tl::unexpected<Error> fail_errno(int errno_value) { return tl::unexpected<Error>(Error::system(errno_value)); }

// Adds a context message to a failed result and passes a good one through:
//   return with_context(store.open(), "Opening the song store");
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) result.error().context(std::move(outer));
  return result;
}

}  // namespace tunewick
