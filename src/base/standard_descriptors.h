#pragma once

namespace vexa::base {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Called
// first thing: a closed standard descriptor would otherwise be the next file
// or socket opened (libcurl's, say), and a read of the terminal or a log line
// would then go to that instead.
void reopenClosedStandardDescriptors();

}  // namespace vexa::base
