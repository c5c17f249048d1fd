#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "access/records.h"

// The access service's answers as records, under the decoding rules both
// answers share: the body plus one newline is decoded; keys match without
// regard to case; unknown keys are ignored; a missing key or a null leaves a
// field empty.
namespace vexa::access {

struct RecordDecodeError {
  enum class Kind {
    Syntax,    // not one well-formed JSON value; `offset` says where
    Shape,     // a value of the wrong type somewhere; the record is dropped
    NoRecord,  // the JSON literal null: well-formed, but no record at all
  } kind = Kind::Syntax;
  std::int64_t offset = 0;
};

template <class T>
using Decoded = std::expected<T, RecordDecodeError>;

// The answer of the route query.
Decoded<RoutesClient> decodeRoutesClient(std::string_view body);
// The answer of the tunnel query.
Decoded<VPN> decodeVPN(std::string_view body);

}  // namespace vexa::access
