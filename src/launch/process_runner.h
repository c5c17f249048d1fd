#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/result.h"

// Starting the system programs: search-path lookup, start with the terminal
// attached, wait, and the status the process hands back to its own caller.
namespace vexa::launch {

// Process statuses for a program that never ran, as the shells use them.
inline constexpr int kStatusNotFound = 127;
inline constexpr int kStatusCannotStart = 126;

// The first executable regular file called `name` in the directories of
// `searchPath` (colon-separated; an empty entry is the current directory). A
// name holding a slash is checked as it stands.
base::Result<std::string> lookPath(std::string_view name, std::string_view searchPath);

// lookPath against the environment's PATH; no PATH at all finds nothing.
base::Result<std::string> lookPath(std::string_view name);

// How one child ended: its status for our own exit (exit code, 128 + signal,
// 126 when it could not start) and, unless it exited with 0, a one-line text
// of what went wrong ("exit status 3", "signal: terminated", ...).
struct ChildOutcome {
  int status = 0;
  std::optional<std::string> failure;
  // The last signal that would have ended us and that we were sent while the
  // child ran (and handed on, unless the terminal sent it to the child as
  // well); 0 otherwise. Whoever runs children in a loop stops on it.
  int stopSignal = 0;
};

// Starts `path` (also argument zero) with `args`, sharing our standard
// streams, environment, working directory, terminal and process group, and
// waits for it. Standard output is flushed first so our lines stay in order.
// While it runs, every signal sent to us that would end us (TERM, HUP, INT,
// QUIT, USR1, USR2, ALRM, PIPE, XCPU, XFSZ, VTALRM, PROF, and the system's
// others of that kind but for those of our own faults) is handed on to it,
// unless we were started with it ignored, which the child then inherits; and
// we wait for it to end, so that ending the launcher ends the tool instead of
// orphaning it. The interrupt and quit keys of the terminal already reach
// the child, as the whole foreground process group, and are not sent again;
// nor is a SIGPIPE of our own writing. Where the system allows, the child is
// sent SIGTERM should the launcher end by a signal it cannot handle (KILL).
// The child gets descriptors 0, 1 and 2 only.
ChildOutcome runChild(const std::string& path, const std::vector<std::string>& args);

// What a program asked a quick question wrote, and how it ended.
struct CapturedRun {
  std::string out;
  std::string err;
  int waitStatus = 0;  // as waitpid gives it
};

// Starts `path` with `words` (argument zero first) and standard input from
// /dev/null, reads both of its output streams to their end, then reaps it.
// For questions (ssh -G, ssh -O check), not for the tools: no terminal, no
// signal handed on, and more than a megabyte of output is a failure.
base::Result<CapturedRun> runCaptured(const std::string& path, std::vector<std::string> words);

// Starts `path` with `words` (argument zero first) and nothing of ours:
// standard input from /dev/null, standard output and error on `out` and
// `err` (/dev/null for -1), no terminal, no signal handed on. Returns the
// child's process id, for the caller to reap, or why it did not start.
base::Result<pid_t> startUnattended(const std::string& path, std::vector<std::string> words,
                                    int out, int err);

// Tests only: when set, called in the launcher with the child's process id as
// soon as the child exists and before any signal is handed to it, while
// every signal is held back; a signal sent to us meanwhile is taken as having
// come while the child was there.
extern void (*childMadeHook)(pid_t child);

// What cmdRun says of a program that is not on PATH: the lookup's failure,
// then that it cannot start, each one log line under "msg". Returns
// kStatusNotFound.
int logNotFound(const base::Logger& logger, const std::string& name, const base::Error& lookup);

// Finds `name` on PATH and runs it as runChild does. Every failure is one log
// line under "msg" (a missing program gives two: lookup, then start). Returns
// the status above, or 127 when the program is not on PATH.
int cmdRun(const base::Logger& logger, const std::string& name,
           const std::vector<std::string>& args);

}  // namespace vexa::launch
