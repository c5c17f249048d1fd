#include "base/errno_text.h"

#include <system_error>

namespace vexa::base {

std::string errnoText(int code) {
  // strerror itself may share one buffer between threads; this does not.
  return std::system_category().message(code);
}

}  // namespace vexa::base
