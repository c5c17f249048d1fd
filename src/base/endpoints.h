#pragma once

// The two HTTPS endpoints and how long a request may go without receiving
// anything, fixed per build (the shipped program and the test program differ
// only in these and in the stored knop key).
namespace vexa::base {
extern const char* const AccessBaseURL;  // no trailing slash
extern const char* const KnopURL;
extern const int HttpStallSeconds;  // also bounds setting up a connection
}  // namespace vexa::base
