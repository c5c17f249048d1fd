#pragma once

// Where the program reaches outside itself: the two HTTPS endpoints and the
// user database the static program reads. The shipped program has them fixed
// at build time; only the test program, linked with an implementation of its
// own, lets its environment name them.
namespace vexa::base {
// Base URL of the access service, without a trailing slash.
const char* accessBaseURL();
// URL of the knop endpoint.
const char* knopURL();
// Seconds an HTTPS request may receive and send nothing before it fails; it
// bounds setting up a connection as well. A build-time setting in both
// programs, short in the test program so that its stall tests end soon.
int httpStallSeconds();
// Seconds an HTTPS request may take from start to end, however steadily its
// answer keeps coming; never less than the stall limit. A build-time setting
// in both programs, minutes in the shipped one, short in the test program.
int httpDeadlineSeconds();
// The file the static program reads as the user database (/etc/passwd); the
// dynamic one asks the C library's name service instead.
const char* userDatabaseFile();
}  // namespace vexa::base
