// Errors as values.
//
// Every operation that can fail returns `Result<T>` (a `tl::expected<T, Error>`).
// An `Error` is a root message plus a chain of context messages that each layer
// adds where it knows what it was doing ("Opening the song store: ..."). A few
// errors must be recognised by callers (a worker refusal, a cancelled download):
// they carry a typed detail that `Error::find<T>()` looks up, wherever in the
// chain the error now sits. Errors that callers answer differently by their
// kind (the service's HTTP status) carry an `ErrorKind`; an operating-system
// error keeps its errno. Both survive every context added above them, so no
// caller ever needs to read a message to decide what to do.
//
// Errors are plain values: cheap to copy, safe to pass between threads.
#pragma once

#include <cstdint>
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

// What kind of failure an error is, where callers answer kinds differently.
enum class ErrorKind : std::uint8_t {
  none,       // a plain failure
  not_found,  // what the request names does not exist
  not_ready,  // the models or the worker cannot take work now
  busy,       // something under way must end first
  invalid,    // the request itself is refused
  conflict,   // the request needs something installed first
  too_large,  // the request is over a size limit
  no_space,   // the disk (or the user's quota) is full: made by system() for ENOSPC and EDQUOT
  timeout,    // a peer did not answer in time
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

  // An error of this kind.
  static Error of(ErrorKind kind, std::string message) {
    Error e(std::move(message));
    e.kind_ = kind;
    return e;
  }

  // The operating system's error for `errno_value`, as strerror words it;
  // system_code() gives the number back. A full disk or quota is of kind
  // no_space.
  static Error system(int errno_value);

  // Gives this error a kind (replacing the one it had).
  Error& with_kind(ErrorKind kind) & {
    kind_ = kind;
    return *this;
  }
  Error&& with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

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

  ErrorKind kind() const { return kind_; }

  // The errno of an operating-system error made by system(); 0 for any other.
  int system_code() const { return system_code_; }

 private:
  std::vector<std::string> messages_;  // root first, outermost last
  std::shared_ptr<const ErrorDetail> detail_;
  ErrorKind kind_ = ErrorKind::none;
  int system_code_ = 0;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }
inline tl::unexpected<Error> fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error::of(kind, std::move(message)));
}
inline tl::unexpected<Error> fail_errno(int errno_value) { return tl::unexpected<Error>(Error::system(errno_value)); }

// Adds a context message to a failed result and passes a good one through:
//   return with_context(store.open(), "Opening the song store");
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) result.error().context(std::move(outer));
  return result;
}

}  // namespace tunewick
