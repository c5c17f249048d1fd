// The access service's answers: the syntax check, then the walk into the
// route and tunnel records. Both record kinds must agree on the syntax
// verdict, and an offset must point into the text or just at its end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "access/json_decode.h"
#include "access/record_decode.h"
#include "fuzz_support.h"

using vexa::access::RecordDecodeError;
using vexa::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = vexa::fuzz::bytesOf(data, size);
  auto routes = vexa::access::decodeRoutesClient(body);
  auto tunnel = vexa::access::decodeVPN(body);

  // The decoders check the body plus one newline.
  const std::string text = std::string(body) + '\n';
  auto checked = vexa::access::checkJson(text);
  const bool syntaxError = !checked.has_value();
  if (syntaxError) {
    const auto offset = checked.error();
    require(offset >= 1 && offset <= static_cast<std::int64_t>(text.size()),
            "syntax offset outside the text", body);
  }
  for (const auto* error :
       {routes ? nullptr : &routes.error(), tunnel ? nullptr : &tunnel.error()}) {
    const bool isSyntax = error && error->kind == RecordDecodeError::Kind::Syntax;
    require(isSyntax == syntaxError, "decoder and checker disagree on the syntax", body);
    if (isSyntax) require(error->offset == checked.error(), "different syntax offsets", body);
  }
  return 0;
}
