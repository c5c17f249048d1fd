#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vexa::base {

// A failure as it travels up: the message text only. Context is added by
// prefixing "context: " (see Error::wrap), never by throwing.
struct Error {
  // What ended the work: a fault, or the user's own choice to stop, which
  // callers end on without reporting anything.
  enum class Kind { Failure, LeftByUser };

  std::string message;
  Kind kind = Kind::Failure;

  // "context: cause" — the one way a caller adds where it failed.
  static Error wrap(std::string_view context, const Error& cause) {
    std::string text(context);
    text += ": ";
    text += cause.message;
    return Error{std::move(text), cause.kind};
  }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace vexa::base
