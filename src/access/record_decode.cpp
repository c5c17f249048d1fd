/*
 * Turns the access service's JSON answers into records. Each decode function maps keys to the
 * fields they fill, and nested values reuse the same functions. decodeRecord wraps any of them
 * with three checks in a fixed order: the syntax check, the null check and the shape check.
 */
#include "access/record_decode.h"

#include <string>

#include "access/json_decode.h"

namespace vexa::access {

namespace {

void decodeNode(JsonDecoder& d, Node& node) {
  d.object({
      {"computing_center", [&](JsonDecoder& v) { v.string(node.ComputingCenter); }},
      {"ip", [&](JsonDecoder& v) { v.string(node.IP); }},
      {"tunnel_id", [&](JsonDecoder& v) { v.integer(node.TunnelId); }},
      {"connections", [&](JsonDecoder& v) { v.integer(node.Connections); }},
      {"traffic_load", [&](JsonDecoder& v) { v.integer(node.TrafficLoad); }},
      {"port", [&](JsonDecoder& v) { v.integer(node.Port); }},
      {"link_type", [&](JsonDecoder& v) { v.integer(node.Link_Type); }},
      // No key of its own: the field's name, matched like any key.
      {"Name", [&](JsonDecoder& v) { v.string(node.Name); }},
  });
}

// Each entry of the nodes list is filled by decodeNode; the area's name read here is the one the
// link filter later copies into each of its nodes.
void decodeNodesArea(JsonDecoder& d, NodesArea& area) {
  d.object({
      {"nodes", [&](JsonDecoder& v) { v.list(area.Nodes, decodeNode); }},
      {"area_code", [&](JsonDecoder& v) { v.integer(area.AreaCode); }},
      {"name", [&](JsonDecoder& v) { v.string(area.Name); }},
      {"weight", [&](JsonDecoder& v) { v.integer(area.Weight); }},
  });
}

void decodeClient(JsonDecoder& d, client& caller) {
  d.object({
      {"ip", [&](JsonDecoder& v) { v.string(caller.IP); }},
      {"isp", [&](JsonDecoder& v) { v.string(caller.Isp); }},
  });
}

void decodeRoutes(JsonDecoder& d, RoutesClient& routes) {
  d.object({
      {"routes", [&](JsonDecoder& v) { v.list(routes.Routes, decodeNodesArea); }},
      {"client", [&](JsonDecoder& v) { decodeClient(v, routes.Client); }},
  });
}

void decodeTunnel(JsonDecoder& d, VPN& vpn) {
  d.object({
      {"ip", [&](JsonDecoder& v) { v.string(vpn.IP); }},
      {"token", [&](JsonDecoder& v) { v.string(vpn.Token); }},
      {"unix_time", [&](JsonDecoder& v) { v.number(vpn.UnixTime); }},
      {"port", [&](JsonDecoder& v) { v.integer(vpn.Port); }},
      {"remote_ip", [&](JsonDecoder& v) { v.string(vpn.RemoteIP); }},
  });
}

template <class T>
Decoded<T> decodeRecord(std::string_view body, void (*fill)(JsonDecoder&, T&)) {
  // A copy, since the view cannot be extended by the newline the checker is given.
  std::string text(body);
  text += '\n';
  // A syntax failure passes on the checker's error value as the offset.
  auto checked = checkJson(text);
  if (!checked)
    return std::unexpected(RecordDecodeError{RecordDecodeError::Kind::Syntax, checked.error()});
  JsonDecoder& decoder = *checked;
  // A top-level null is kept apart from an empty object, which would give a record with every
  // field empty.
  if (decoder.takeNull())
    return std::unexpected(RecordDecodeError{RecordDecodeError::Kind::NoRecord, 0});
  T record;
  fill(decoder, record);
  // The shape error is read only after the whole fill, so one value of the wrong type anywhere
  // drops the record, even when other fields were filled.
  if (decoder.shapeError())
    return std::unexpected(RecordDecodeError{RecordDecodeError::Kind::Shape, 0});
  return record;
}

}  // namespace

Decoded<RoutesClient> decodeRoutesClient(std::string_view body) {
  return decodeRecord<RoutesClient>(body, decodeRoutes);
}

Decoded<VPN> decodeVPN(std::string_view body) {
  return decodeRecord<VPN>(body, decodeTunnel);
}

}  // namespace vexa::access
