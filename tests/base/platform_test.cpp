/*
 * Tests the descriptor helpers of base/platform: sockets, pipes and received descriptors made
 * close-on-exec, marking every descriptor above standard error, seeing a peer's close or reset
 * without taking bytes from the stream, and finding the program's own path from its argument zero.
 * closeOnExec and nonBlocking read the flags back; connectOverLoopback builds a connected pair;
 * closedWithin polls peerHasClosed until a time limit.
 */
#include "base/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

// Each build runs these against the ways it was built with: the Linux ones
// by default, the portable POSIX ones (macOS's) with VEXA_PORTABLE.
namespace vexa::base {
namespace {

bool closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool nonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

TEST(Platform, SocketsAndPipesAreNotInherited) {
  const UniqueFd plain(socketNotInherited(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(closeOnExec(plain.get()));
  EXPECT_FALSE(nonBlocking(plain.get()));
  const UniqueFd quick(socketNotInheritedNonBlocking(AF_INET6, SOCK_STREAM, 0));
  ASSERT_TRUE(quick);
  EXPECT_TRUE(closeOnExec(quick.get()));
  EXPECT_TRUE(nonBlocking(quick.get()));
  // An invalid address family fails with -1 and leaves EAFNOSUPPORT in errno.
  EXPECT_EQ(socketNotInherited(-1, SOCK_STREAM, 0), -1);
  EXPECT_EQ(errno, EAFNOSUPPORT);

  for (const bool wantNonBlocking : {false, true}) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipeNotInherited(fds, wantNonBlocking), 0);
    // Both ends are closed at the end of each round.
    const UniqueFd read(fds[0]), write(fds[1]);
    for (const int fd : fds) {
      EXPECT_TRUE(closeOnExec(fd));
      EXPECT_EQ(nonBlocking(fd), wantNonBlocking);
    }
  }
}

// A message of one byte, `data`, with room for one descriptor in `control`.
msghdr oneByteMessage(iovec& data, char (&control)[CMSG_SPACE(sizeof(int))]) {
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  return message;
}

TEST(Platform, ADescriptorReceivedIsNotInherited) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const UniqueFd sender(pair[0]), receiver(pair[1]);
  int passed[2];
  ASSERT_EQ(::pipe(passed), 0);  // inheritable, as sent
  const UniqueFd passedRead(passed[0]), passedWrite(passed[1]);
  ASSERT_FALSE(closeOnExec(passed[0]));

  char byte = 'x';
  iovec data{&byte, 1};
  // Aligned so the header CMSG_FIRSTHDR places at its start is properly aligned.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = oneByteMessage(data, control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  // Copied with memcpy, since the data after the header need not be aligned for an int.
  std::memcpy(CMSG_DATA(header), &passed[0], sizeof(int));
  ASSERT_EQ(::sendmsg(sender.get(), &message, 0), 1);

  char got = 0;
  iovec into{&got, 1};
  alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
  msghdr received = oneByteMessage(into, room);
  // Returns the byte count like recvmsg; the descriptor arrives marked close-on-exec.
  ASSERT_EQ(receiveMessageNotInherited(receiver.get(), &received), 1);
  EXPECT_EQ(got, 'x');
  const cmsghdr* arrived = CMSG_FIRSTHDR(&received);
  ASSERT_NE(arrived, nullptr);
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(arrived), sizeof(int));
  // Owns the received descriptor so it is closed on every path out.
  const UniqueFd kept(fd);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closeOnExec(fd));
  // The very pipe: what goes in at the sender's end comes out here.
  ASSERT_EQ(::write(passed[1], "p", 1), 1);
  char out = 0;
  EXPECT_EQ(::read(fd, &out, 1), 1);
  EXPECT_EQ(out, 'p');
}

TEST(Platform, EveryDescriptorAboveStandardErrorIsMarked) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const UniqueFd a(fds[0]), b(fds[1]);
  // F_DUPFD takes the lowest free number from 200 up, so marking is checked on a high descriptor
  // too.
  const UniqueFd high(::fcntl(fds[0], F_DUPFD, 200));
  ASSERT_TRUE(high);
  ASSERT_FALSE(closeOnExec(fds[0]));
  ASSERT_FALSE(closeOnExec(high.get()));
  // Standard input's flag is noted so the check below shows the marking left it alone.
  const bool stdinWasMarked = closeOnExec(0);
  markDescriptorsNotInherited();
  EXPECT_TRUE(closeOnExec(fds[0]));
  EXPECT_TRUE(closeOnExec(fds[1]));
  EXPECT_TRUE(closeOnExec(high.get()));
  EXPECT_EQ(closeOnExec(0), stdinWasMarked);
}

// A loopback connection: the client's end, and the server's, accepted.
struct Connection {
  UniqueFd client;
  UniqueFd server;
};

Connection connectOverLoopback() {
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  Connection c;
  // Any failure returns empty ends, which the caller's ASSERT reports.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return c;
  }
  c.client = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
  // Returning {} drops the client end too, so both come back empty.
  if (::connect(c.client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return {};
  c.server = UniqueFd(::accept(listener.get(), nullptr, nullptr));
  return c;
}

// The peer's end reaches us shortly after its close; until then, no.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms until the limit passes.
  while (std::chrono::steady_clock::now() < until) {
    if (peerHasClosed(fd)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(Platform, APeersCloseIsSeenEvenBehindBytesNotYetRead) {
  struct Case {
    std::string name;
    std::string sent;  // what the peer sends first
    bool closes;
  };
  // Closes with nothing, some and many bytes waiting unread, and the same without a close, where
  // no close may be reported.
  for (const Case& c : {Case{"silent and open", "", false}, Case{"silent, then closed", "", true},
                        Case{"bytes waiting, open", std::string(300, 't'), false},
                        Case{"bytes waiting, then closed", std::string(300, 't'), true},
                        Case{"many bytes waiting, then closed", std::string(9000, 'n'), true}}) {
    Connection connection = connectOverLoopback();
    ASSERT_TRUE(connection.client && connection.server) << c.name;
    if (!c.sent.empty()) {
      ASSERT_EQ(::write(connection.server.get(), c.sent.data(), c.sent.size()),
                static_cast<ssize_t>(c.sent.size()));
    }
    // Assigning an empty UniqueFd closes the server's end.
    if (c.closes) connection.server = UniqueFd();
    EXPECT_EQ(closedWithin(connection.client.get(), std::chrono::milliseconds(300)), c.closes)
        << c.name;
    // Nothing was taken from the stream: every byte sent is still there.
    std::string left(c.sent.size() + 1, '\0');
    if (!c.sent.empty()) {
      // MSG_DONTWAIT, so a missing byte fails the check instead of blocking.
      ssize_t got = ::recv(connection.client.get(), left.data(), left.size(), MSG_DONTWAIT);
      EXPECT_EQ(got, static_cast<ssize_t>(c.sent.size())) << c.name;
    }
    // The mark a check sets for itself is put back.
    int mark = 0;
    socklen_t length = sizeof mark;
    // SO_RCVLOWAT must be back at 1 after the checks.
    ASSERT_EQ(::getsockopt(connection.client.get(), SOL_SOCKET, SO_RCVLOWAT, &mark, &length), 0);
    EXPECT_EQ(mark, 1) << c.name;
  }
}

TEST(Platform, AResetPeerCountsAsClosed) {
  Connection connection = connectOverLoopback();
  ASSERT_TRUE(connection.client && connection.server);
  // Linger on with a zero timeout makes close reset the connection.
  const linger abort{1, 0};
  ASSERT_EQ(::setsockopt(connection.server.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  connection.server = UniqueFd();
  EXPECT_TRUE(closedWithin(connection.client.get(), std::chrono::milliseconds(300)));
}

// The path of this very test program, which the test knows another way.
std::string thisProgram() {
  // The canonical target of /proc/self/exe, independent of how the test was started.
  return std::filesystem::canonical("/proc/self/exe").string();
}

TEST(Platform, TheProgramFindsItsOwnPath) {
  const std::string self = thisProgram();
  const std::string before = std::filesystem::current_path();
  const std::string folder = std::filesystem::path(self).parent_path();
  const std::string name = std::filesystem::path(self).filename();
  const char* pathBefore = std::getenv("PATH");
  const std::string savedPath = pathBefore ? pathBefore : "";
  // However the program was started: by an absolute name, by one relative to
  // the working folder of the start (which may have changed since), or by a
  // bare name found on PATH.
  struct Start {
    std::string argumentZero;
    std::string startFolder;
    std::string path;
  };
  // An absolute name; "./name" started from the program's own folder; a bare name found on a PATH
  // whose first entry does not exist.
  for (const Start& start : {Start{self, "/", savedPath}, Start{"./" + name, folder, savedPath},
                             Start{name, "/", "/nonexistent:" + folder}}) {
    ASSERT_EQ(::chdir(start.startFolder.c_str()), 0);
    rememberProgramName(start.argumentZero.c_str());
    // Moving to / after remembering the name means a relative name must be resolved against the
    // folder it was given in.
    ASSERT_EQ(::chdir("/"), 0);
    ::setenv("PATH", start.path.c_str(), 1);
    const Result<std::string> found = ownProgramPath();
    ASSERT_TRUE(found) << start.argumentZero << ": " << found.error().message;
    EXPECT_EQ(*found, self) << start.argumentZero;
  }
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

}  // namespace
}  // namespace vexa::base
