#pragma once

#include "base/result.h"
#include "base/unique_fd.h"

// Handing an open descriptor to another process over a UNIX socket, the way
// OpenSSH's ProxyUseFDPass receives its connection: one data byte carrying
// the descriptor as SCM_RIGHTS.
namespace vexa::bridge {

// Sends `fd` over `channel`; `fd` stays open here as well.
base::Status sendDescriptor(int channel, int fd);

// Receives one descriptor sent that way.
base::Result<base::UniqueFd> receiveDescriptor(int channel);

}  // namespace vexa::bridge
