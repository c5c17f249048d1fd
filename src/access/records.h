#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The access service's answers. Integers are signed 64-bit.
namespace vexa::access {

struct Node {
  std::string ComputingCenter;
  std::string IP;
  std::int64_t TunnelId = 0;
  std::int64_t Connections = 0;
  std::int64_t TrafficLoad = 0;
  std::int64_t Port = 0;
  std::int64_t Link_Type = 0;
  std::string Name;  // the area's name, set by the link filter
};

struct NodesArea {
  std::vector<Node> Nodes;
  std::int64_t AreaCode = 0;
  std::string Name;
  std::int64_t Weight = 0;
};

struct client {
  std::string IP;
  std::string Isp;
};

struct RoutesClient {
  std::vector<NodesArea> Routes;
  client Client;
};

struct VPN {
  std::string IP;
  std::string Token;
  double UnixTime = 0;
  std::int64_t Port = 0;
  std::string RemoteIP;
};

}  // namespace vexa::access
