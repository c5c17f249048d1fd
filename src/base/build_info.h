#pragma once

#include "base/build_config.h"

namespace vexa::base {
// 40 lowercase hex digits of the source revision, or 40 zeros outside git.
extern const char* const Githash;
// Build time as YYYY-MM-DD_HH:MM:SS.
extern const char* const Buildstamp;
}  // namespace vexa::base
