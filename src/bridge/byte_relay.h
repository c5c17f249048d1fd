#pragma once

#include <string>

#include "base/result.h"

// Carrying a byte stream between a pair of standard streams and one connected
// socket, each direction ended on its own, for as long as both sides want it.
namespace vexa::bridge {

// What the relay joins. Bytes read from `input` go to `connection`; bytes
// read from `connection` go to `output`.
struct RelayEnds {
  int input = -1;
  int output = -1;
  int connection = -1;
  // Readable when the relay has to end at once (a signal's self-pipe); -1 for none.
  int stop = -1;
};

enum class RelayEnd {
  BothDone,           // each side's end of data has reached the other side
  OutputGone,         // the reader of `output` went away (a broken pipe, a hang-up)
  ConnectionClosed,   // the peer closed the connection entirely
  ConnectionDropped,  // the connection failed (a reset, a time-out)
  Stopped,            // `stop` became readable
};

struct RelayOutcome {
  RelayEnd end = RelayEnd::BothDone;
  std::string detail;  // the system's reason for a dropped connection
};

// Bytes each direction holds in flight: large, so that bulk data moves in few
// system calls.
inline constexpr std::size_t kRelayBufferSize = 256 * 1024;

// Relays until both directions are done or one of the other ends above. The
// end of `input` shuts the connection's sending side; the end of the
// connection's data closes `output` (shuts its sending side when it is a
// socket), so each reader sees its end while the other direction carries on.
// `output` and `connection` are switched to non-blocking for the run; the
// output's flags are put back unless it was closed. An error only for a
// failure of the relay itself. A write to a pipe whose reader has gone
// raises SIGPIPE: the caller ignores it to have that reported as OutputGone.
base::Result<RelayOutcome> relayBytes(const RelayEnds& ends);

}  // namespace vexa::bridge
