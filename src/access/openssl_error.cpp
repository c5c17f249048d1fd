/*
 * Returns the text of the oldest queued OpenSSL error and then clears the rest of this thread's
 * queue.
 */
#include "access/openssl_error.h"

#include <openssl/err.h>

namespace vexa::access {

std::string takeOpensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace vexa::access
