#include "bridge/byte_relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace vexa::bridge {
namespace {

using base::UniqueFd;

std::pair<UniqueFd, UniqueFd> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::pair<UniqueFd, UniqueFd> makeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A loopback TCP connection: the relay's end and the peer's end.
std::pair<UniqueFd, UniqueFd> makeTcpPair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  UniqueFd near(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(near.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  UniqueFd far(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(near), std::move(far)};
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything `fd` gives until its end.
std::string readToEnd(int fd) {
  std::string text;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n <= 0) return text;
    text.append(block, static_cast<std::size_t>(n));
  }
}

// Exactly `size` bytes, or fewer when the end comes first.
std::string readExactly(int fd, std::size_t size) {
  std::string text;
  char block[4096];
  while (text.size() < size) {
    const ssize_t n = ::read(fd, block, std::min(sizeof block, size - text.size()));
    if (n <= 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  return text;
}

std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string text(size, '\0');
  for (char& c : text) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return text;
}

// The relay on its own thread over pipes for standard input and output (as
// ssh gives them) and a socket pair for the connection; the test holds the
// other ends: it writes `toInput`, reads `fromOutput`, and is the `peer`.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A gone reader must come back as EPIPE, not end the test binary.
    previous_ = ::signal(SIGPIPE, SIG_IGN);
    auto [inRead, inWrite] = makePipe();
    auto [outRead, outWrite] = makePipe();
    auto [stopRead, stopWrite] = makePipe();
    toInput = std::move(inWrite);
    relayInput = std::move(inRead);
    fromOutput = std::move(outRead);
    relayOutput = std::move(outWrite);
    stopReadEnd = std::move(stopRead);
    stopWriteEnd = std::move(stopWrite);
  }
  void TearDown() override { ::signal(SIGPIPE, previous_); }

  void useConnection(UniqueFd relaySide, UniqueFd peerSide) {
    relayConnection = std::move(relaySide);
    peer = std::move(peerSide);
  }

  void start() {
    ASSERT_TRUE(relayInput && relayOutput && relayConnection && peer);
    RelayEnds ends{relayInput.get(), relayOutput.get(), relayConnection.get(), stopReadEnd.get()};
    outcome = std::async(std::launch::async, [ends] { return relayBytes(ends); });
  }

  RelayOutcome finish() {
    auto result = outcome.get();
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return result.value_or(RelayOutcome{RelayEnd::Stopped, "relay failed"});
  }

  UniqueFd toInput, relayInput, fromOutput, relayOutput, relayConnection, peer;
  UniqueFd stopReadEnd, stopWriteEnd;
  std::future<base::Result<RelayOutcome>> outcome;

 private:
  sighandler_t previous_ = SIG_DFL;
};

TEST_F(RelayTest, InputEndShutsTheSendingSideWhileTheOtherDirectionGoesOn) {
  auto [near, far] = makeSocketPair();
  useConnection(std::move(near), std::move(far));
  start();
  ASSERT_TRUE(writeAll(toInput.get(), "from ssh"));
  toInput = UniqueFd();                          // ssh's end of data
  EXPECT_EQ(readToEnd(peer.get()), "from ssh");  // the peer sees the end
  // The half that is left still carries bytes, and its end closes the output.
  ASSERT_TRUE(writeAll(peer.get(), "late answer"));
  ::shutdown(peer.get(), SHUT_WR);
  EXPECT_EQ(readToEnd(fromOutput.get()), "late answer");
  EXPECT_EQ(finish().end, RelayEnd::BothDone);
}

TEST_F(RelayTest, ConnectionEndClosesTheOutputWhileInputStillFlows) {
  auto [near, far] = makeSocketPair();
  useConnection(std::move(near), std::move(far));
  start();
  ASSERT_TRUE(writeAll(peer.get(), "banner"));
  ::shutdown(peer.get(), SHUT_WR);
  EXPECT_EQ(readToEnd(fromOutput.get()), "banner");
  ASSERT_TRUE(writeAll(toInput.get(), "still going"));
  EXPECT_EQ(readExactly(peer.get(), 11), "still going");
  toInput = UniqueFd();
  EXPECT_EQ(readToEnd(peer.get()), "");
  EXPECT_EQ(finish().end, RelayEnd::BothDone);
}

TEST_F(RelayTest, OutputReaderGoingAwayEndsTheRelay) {
  auto [near, far] = makeSocketPair();
  useConnection(std::move(near), std::move(far));
  start();
  fromOutput = UniqueFd();  // ssh is gone
  // Noticed whether or not anything is waiting to be written.
  EXPECT_EQ(finish().end, RelayEnd::OutputGone);
}

TEST_F(RelayTest, BrokenPipeWhileWritingEndsTheRelay) {
  auto [near, far] = makeSocketPair();
  useConnection(std::move(near), std::move(far));
  start();
  ASSERT_TRUE(writeAll(peer.get(), "first"));
  EXPECT_EQ(readExactly(fromOutput.get(), 5), "first");
  fromOutput = UniqueFd();
  // Might be seen as a hang-up or as EPIPE on this write: either way it ends.
  // Small enough to fit the socket's buffer: the relay that ends reads no more.
  ASSERT_TRUE(writeAll(peer.get(), std::string(4096, 'x')));
  EXPECT_EQ(finish().end, RelayEnd::OutputGone);
}

TEST_F(RelayTest, PeerClosingEntirelyEndsItWithoutWaitingForInput) {
  auto [near, far] = makeSocketPair();
  useConnection(std::move(near), std::move(far));
  start();
  ASSERT_TRUE(writeAll(peer.get(), "bye"));
  peer = UniqueFd();
  EXPECT_EQ(readToEnd(fromOutput.get()), "bye");
  // Standard input is still open: the relay must not wait for it.
  EXPECT_EQ(finish().end, RelayEnd::ConnectionClosed);
}

TEST_F(RelayTest, ResetConnectionIsReportedAsDropped) {
  auto [near, far] = makeTcpPair();
  useConnection(std::move(near), std::move(far));
  start();
  ASSERT_TRUE(writeAll(peer.get(), "x"));
  EXPECT_EQ(readExactly(fromOutput.get(), 1), "x");
  const linger abort{1, 0};  // close with a reset instead of an orderly end
  ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  peer = UniqueFd();
  // The reset shows once something is sent into it, or at once on the read.
  writeAll(toInput.get(), "into the void");
  const RelayOutcome result = finish();
  EXPECT_EQ(result.end, RelayEnd::ConnectionDropped);
  EXPECT_EQ(result.detail, "Connection reset by peer");
}

TEST_F(RelayTest, StopDescriptorEndsAnIdleRelay) {
  auto [near, far] = makeSocketPair();
  useConnection(std::move(near), std::move(far));
  start();
  ASSERT_TRUE(writeAll(stopWriteEnd.get(), "!"));
  EXPECT_EQ(finish().end, RelayEnd::Stopped);
}

TEST_F(RelayTest, LargeTransfersBothWaysAtOnceArriveIntact) {
  auto [near, far] = makeTcpPair();
  useConnection(std::move(near), std::move(far));
  start();
  const std::string up = pattern(48 << 20, 1);
  const std::string down = pattern(40 << 20, 2);
  // All four ends move at once: a relay that blocked on one direction would hang here.
  auto sendUp = std::async(std::launch::async, [&] {
    const bool ok = writeAll(toInput.get(), up);
    toInput = UniqueFd();
    return ok;
  });
  auto sendDown = std::async(std::launch::async, [&] {
    const bool ok = writeAll(peer.get(), down);
    ::shutdown(peer.get(), SHUT_WR);
    return ok;
  });
  auto receivedDown = std::async(std::launch::async, [&] { return readToEnd(fromOutput.get()); });
  const std::string receivedUp = readToEnd(peer.get());
  EXPECT_TRUE(sendUp.get());
  EXPECT_TRUE(sendDown.get());
  EXPECT_TRUE(receivedUp == up) << "upstream: " << receivedUp.size() << " of " << up.size();
  const std::string gotDown = receivedDown.get();
  EXPECT_TRUE(gotDown == down) << "downstream: " << gotDown.size() << " of " << down.size();
  EXPECT_EQ(finish().end, RelayEnd::BothDone);
}

TEST_F(RelayTest, OutputSocketGetsOnlyItsSendingSideShut) {
  // Standard output may itself be a socket (ssh hands one over for fd
  // passing); its end must not take the input side with it.
  auto [outNear, outFar] = makeSocketPair();
  fromOutput = std::move(outFar);
  relayOutput = std::move(outNear);
  auto [near, far] = makeSocketPair();
  useConnection(std::move(near), std::move(far));
  start();
  ::shutdown(peer.get(), SHUT_WR);
  EXPECT_EQ(readToEnd(fromOutput.get()), "");
  int flags = ::fcntl(relayOutput.get(), F_GETFL);
  EXPECT_NE(flags, -1) << "the output socket was closed, not shut";
  toInput = UniqueFd();
  EXPECT_EQ(finish().end, RelayEnd::BothDone);
  EXPECT_EQ(::fcntl(relayOutput.get(), F_GETFL) & O_NONBLOCK, 0) << "flags not put back";
}

}  // namespace
}  // namespace vexa::bridge
