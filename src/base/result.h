#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vexa::base {

// A failure as it travels up: the message text only. Context is added by
// prefixing "context: " (see Error::wrap), never by throwing.
struct Error {
  // What ended the work, for callers that explain a failure in their own
  // words rather than show the message; wrapping keeps it.
  enum class Kind {
    Failure,     // a fault with nothing more to it than its message
    LeftByUser,  // the user's own choice to stop: ended on without a report
    // Of a service asked over the network:
    Unreachable,     // it could not be reached, or its answer broke off
    Refused,         // it answered, and declined the request
    BadAnswer,       // it answered with an error of its own, or with nothing usable
    NothingOffered,  // it answered in order, with nothing to choose from
  };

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

inline std::unexpected<Error> fail(std::string message, Error::Kind kind = Error::Kind::Failure) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

}  // namespace vexa::base
