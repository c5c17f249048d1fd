#include "bridge/fd_pass.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vexa::bridge {
namespace {

using base::UniqueFd;

TEST(FdPass, TheReceivedDescriptorReachesTheSameOpenFile) {
  int channel[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  UniqueFd sender(channel[0]), receiver(channel[1]);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  ASSERT_TRUE(sendDescriptor(sender.get(), writeEnd.get()).has_value());
  writeEnd = UniqueFd();  // only the passed copy is left
  base::Result<UniqueFd> passed = receiveDescriptor(receiver.get());
  ASSERT_TRUE(passed.has_value()) << passed.error().message;
  ASSERT_EQ(::write(passed->get(), "through", 7), 7);
  *passed = UniqueFd();
  char text[16] = {};
  EXPECT_EQ(::read(readEnd.get(), text, sizeof text), 7);
  EXPECT_EQ(std::string(text), "through");
}

TEST(FdPass, AByteWithoutADescriptorIsRefused) {
  int channel[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
  UniqueFd sender(channel[0]), receiver(channel[1]);
  ASSERT_EQ(::write(sender.get(), "", 1), 1);
  base::Result<UniqueFd> passed = receiveDescriptor(receiver.get());
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error().message, "cannot receive a descriptor: the message carried none");
}

TEST(FdPass, SendingOverAPipeFailsWithTheReason) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  // Standard output that is no socket: ssh was not asked for fd passing.
  base::Status sent = sendDescriptor(writeEnd.get(), readEnd.get());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message, "cannot pass the connection: Socket operation on non-socket");
}

}  // namespace
}  // namespace vexa::bridge
