#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

// The few system calls whose best form is Linux's own. Each has a Linux way
// and a portable POSIX way, chosen when the program is built (the portable
// one on every other system, and on Linux with VEXA_PORTABLE); nothing else
// in the program asks which system it runs on.
namespace vexa::base {

// A socket that no program we start inherits, blocking or not; -1 and errno
// on failure. The portable way marks it right after it is made, which a
// program started by another thread in between could still inherit: ours
// start only from the main thread once the requests are done.
int socketNotInherited(int family, int type, int protocol);
int socketNotInheritedNonBlocking(int family, int type, int protocol);

// A pipe whose ends no program we start inherits, optionally non-blocking
// at both ends; as pipe(2) otherwise.
int pipeNotInherited(int fds[2], bool nonBlocking);

// recvmsg(2) whose received descriptors no program we start inherits.
ssize_t receiveMessageNotInherited(int fd, msghdr* message);

// Marks every descriptor above standard error close-on-exec, so that a
// program started next gets exactly 0, 1 and 2 whoever opened the rest
// (libcurl, a key-log file, a descriptor our own caller leaked to us). Our
// own use of them goes on.
void markDescriptorsNotInherited();

// Called in a child between fork and exec (async-signal-safe): have it sent
// `signo` when the thread that made it ends, which is the one way a launcher
// ended by KILL can tell its tool. Where the system has no such request,
// nothing: the tool then runs on.
void endWithParent(int signo, pid_t parent);
// Whether endWithParent does anything here.
bool childrenEndWithParent();

// Whether the peer has closed (or reset) a connected TCP socket that we have
// sent nothing on yet, without reading from it: bytes that wait unread (a
// TLS session ticket, a close-notify) must not hide the end behind them.
bool peerHasClosed(int fd);

// The absolute path of the running program, as the system started it.
// Where the system cannot tell, the path is worked out from the name the
// program was started by (rememberProgramName), as a shell would have
// found it; a failure names the reason.
Result<std::string> ownProgramPath();

// Keeps argument zero and the working folder of the start, for
// ownProgramPath where the system cannot say. Called first thing by main.
void rememberProgramName(const char* argumentZero);

// Opens `entry` of the folder `dir` as a folder to go on from, never
// following a link. Linux asks only for search permission; the portable
// way needs read permission as well.
UniqueFd openFolderBelow(int dir, const std::string& entry);

// Opens the file `entry` of the folder `dir`, without following a link, for
// fstat and changeMode only. Linux opens a path-only descriptor, which acts
// on nothing (no driver or FIFO is opened) and needs no permission on the
// file; the portable way opens it for reading, without waiting and without
// taking a terminal, and fails with EACCES on a file its owner may not read.
UniqueFd openForStatus(int dir, const std::string& entry);

// fchmod(2) on a descriptor from openForStatus.
int changeMode(int fd, mode_t mode);

}  // namespace vexa::base
