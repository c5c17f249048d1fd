#include "bridge/fd_pass.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"
#include "base/platform.h"

namespace vexa::bridge {
namespace {

// What both ends exchange: one data byte, with room for one descriptor
// beside it. The header points into the object itself, so it stays put.
struct OneByteMessage {
  char byte = 0;
  iovec data{&byte, 1};
  msghdr message{};
  // Room for exactly one descriptor, aligned as the control messages need.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};

  OneByteMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  OneByteMessage(const OneByteMessage&) = delete;
  OneByteMessage& operator=(const OneByteMessage&) = delete;
};

}  // namespace

base::Status sendDescriptor(int channel, int fd) {
  // The receiver reads exactly one byte with the descriptor attached.
  OneByteMessage sent;
  msghdr& message = sent.message;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  for (;;) {
    const ssize_t n = ::sendmsg(channel, &message, MSG_NOSIGNAL);
    if (n == 1) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail("cannot pass the connection: " + base::errnoText(errno));
    return base::fail("cannot pass the connection: nothing was sent");
  }
}

base::Result<base::UniqueFd> receiveDescriptor(int channel) {
  OneByteMessage received;
  msghdr& message = received.message;
  ssize_t n = 0;
  do {
    n = base::receiveMessageNotInherited(channel, &message);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::fail("cannot receive a descriptor: " + base::errnoText(errno));
  if (n == 0) return base::fail("cannot receive a descriptor: the sender closed the channel");
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if ((message.msg_flags & MSG_CTRUNC) != 0 || header == nullptr ||
      header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int))) {
    return base::fail("cannot receive a descriptor: the message carried none");
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
  return base::UniqueFd(fd);
}

}  // namespace vexa::bridge
