#pragma once

// The two HTTPS endpoints, fixed per build (the shipped program and the test
// program differ only in these and in the stored knop key).
namespace vexa::base {
extern const char* const AccessBaseURL;  // no trailing slash
extern const char* const KnopURL;
}  // namespace vexa::base
