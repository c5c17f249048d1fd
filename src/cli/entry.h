#pragma once

namespace vexa::cli {

// The whole start-up sequence; returns the process exit status.
int runMain(int argc, char** argv);

}  // namespace vexa::cli
