#!/usr/bin/env python3
"""Local stand-ins for the access service and the knop endpoint, for tests.

One process (an instance) serves, over TLS and on loopback only, on ports the
system picks:
  * the access service (127.0.0.1, and ::1 when available),
  * the knop endpoint (same addresses),
  * a plain-HTTP CONNECT proxy on 127.0.0.1, which takes the test names
    services.vexa.test and knop.vexa.test (both named by the certificate)
    for 127.0.0.1 without a name service,
  * the same access/knop services on 127.0.0.2, whose address the server
    certificate does not name (for host-name verification tests), when that
    address can be bound.

Every test run, and every sandbox, has an instance of its own; this script is
the one way to start and stop one:

    vexa_services.py start --state-dir DIR [--owner parent] [--private-key PEM]
    vexa_services.py start --run-dir DIR
    vexa_services.py stop  --state-dir DIR | --run-dir DIR

start returns once the instance serves and prints its info (below) as one line
of JSON. With --owner parent the instance ends by itself when the process that
ran `start` ends, in whatever way; without, it runs until `stop`, a quit
request or a signal. --run-dir DIR means the state directory DIR/run-PPID,
owned by the parent PPID: ctest starts the instance of a test run that way,
and the tests, its children, find it as DIR/run-<their parent's id>. stop ends
the instance and waits until it is gone. The private key defaults to the
development knop key of tests/fixtures. (`serve` is the instance itself.)

State directory DIR, emptied and removed again by the instance as it goes:
  info.json     written once every socket listens: {"pid", "start_time",
                "owner_pid", "state_dir", "access_port", "knop_port",
                "proxy_port", "mismatch_host" (null when unbound), "ipv6",
                "access_url", "knop_url", "ca_file", "other_ca_file"}
  ca.pem        test CA that signed the server certificate (use as SSL_CERT_FILE)
  other-ca.pem  an unrelated CA (a trust store under which verification fails)
  failed        written instead of info.json when start-up fails (holds the reason)
  services.log  the instance's standard output and error
Certificates and keys are made fresh for every instance.

Scenarios are keyed by account (the percent-decoded cluster_account query value),
so that many tests can share one instance at the same time. Control API on the
access port, over TLS or plain HTTP (so that a client can ask an instance whose
CA it does not know yet; the services themselves answer only over TLS). The
account is percent-encoded as one path segment:
  PUT  /_control/scenario/{account}   body: the scenario (JSON object). Replaces
       the account's scenario, clears its log and answers
       {"tunnel_ids": [...]}, the tunnel id given to each node in order.
  GET  /_control/log/{account}        JSON list of the requests received for the
       account, oldest first (see "Log entries"). Knop requests whose ticket
       names no issued tunnel, and tunnel requests for unknown ids, are logged
       under the account "_unmatched"; CONNECT requests through the proxy under
       the proxy user name (or "_proxy").
  GET  /_control/whoami               the info of the instance (see above);
       503 once the instance has decided to exit.
  POST /_control/quit                 the instance exits at once.

Scenario fields (all optional):
  nodes:  list of {ip, port (22), area ("area"), area_code?, tunnel_id?, tunnel?}
          from which the route answer is built: areas in order of first
          appearance, each node with a tunnel id that is unique across all
          scenarios (unless tunnel_id is given). Default: no nodes.
  routes: a raw route answer that replaces the built one (see "Raw answers").
  tunnel: the tunnel of every node without its own: either a tunnel plan
          {ip ("127.0.0.1"), port (22), remote_ip ("10.0.0.1"), unix_time?, token?}
          or a raw answer. A plan is answered with
          {"ip", "port", "remote_ip", "unix_time", "token"}: unix_time is the
          current time as a float with a fraction, token a fresh random
          one-time token, unless the plan fixes them.
  knop:   the answer to a ticket that verifies: a raw answer whose status
          defaults to 201.
  static: {name: raw answer}: served for any request to /_static/{account}/{name}
          on both ports (e.g. as a redirect target, or to see what a POST sends).
An account without a scenario is served as if its scenario were {}.

Raw answers: {status (200), reason?, body (""), body_base64?, headers? {name: value},
truncate?, fill?, stall?, stall_at?, trickle?, head_trickle?, keep_alive?, http_version?}.
reason replaces the standard reason phrase ("" sends none); body_base64 gives bytes that JSON text
cannot; truncate announces more bytes than it sends and closes the connection,
so that reading the body fails. fill appends that many bytes "x" to the body,
written as they are produced (so a huge answer costs the services nothing).
stall holds the answer for that many seconds (or until the client leaves) after
its first stall_at bytes (headers included; default 0, nothing sent at all).
trickle sends the body one byte at a time, that many seconds apart; head_trickle
sends the header block one line at a time, that many seconds apart. Like a real
service, an answer leaves the connection open for the client's next request
(HTTP/1.1 keep-alive); keep_alive false closes it after the answer
("Connection: close"), and http_version "1.0" answers as HTTP/1.0, which
closes it too. truncate always closes it.
A scenario's keep_alive and http_version do the same for the built route and
tunnel answers. Answers of the control API, and the services' own error
answers, close the connection.

Requests:
  GET /vpn/api/v4/request_areas/{center}/{operate}/0/1/?cluster_account={account}
  GET /vpn/api/v4/tunnel/{id}
  POST /api/v1/knop (knop port): the body is Base64 of RSA-OAEP (SHA-1, MGF1-SHA-1,
      empty label) under --private-key of the ticket "%f|%s|%s|%d|%s" (unix_time,
      remote_ip, ip, port, token). The ticket verifies when its token was issued
      by a tunnel answer, has not been used before, and every field equals what
      that answer served (unix_time printed with six decimals). A verified
      ticket gets the scenario's knop answer; any other gets 400 with the reason.

Log entries: {service (routes|tunnel|knop|static|proxy|unknown), method, path, query,
http_version, peer, headers [[name, value], ...], body, body_has_line_break}, plus
center, operate, account (routes); tunnel_id, node_index, answer (tunnel);
content_type, ticket, verdict, status (knop); target (proxy).
"""

import argparse
import base64
import datetime
import http.server
import ipaddress
import json
import os
import re
import secrets
import select
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import traceback
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

ROUTES_PATH = re.compile(r"^/vpn/api/v4/request_areas/([^/]*)/([^/]*)/0/1/$")
TUNNEL_PATH = re.compile(r"^/vpn/api/v4/tunnel/([^/]*)$")
STATIC_PATH = re.compile(r"^/_static/([^/]*)/([^/]*)$")
UNMATCHED = "_unmatched"
CERTIFICATE_FILES = ("ca.pem", "ca-key.pem", "server.pem", "server-key.pem", "other-ca.pem")
LOG_FILE = "services.log"
DEV_PRIVATE_KEY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                               "fixtures", "knop_dev_private.pem")
# Generous: a loaded machine may take seconds to start Python and make the keys.
START_TIMEOUT = 60
STOP_TIMEOUT = 10


class State:
    """Everything the request threads share, under one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.scenarios = {}  # account -> scenario dict
        self.logs = {}  # account -> list of log entries
        self.tunnels = {}  # tunnel id -> (account, node index)
        self.next_tunnel_id = 1001
        self.issued = {}  # token -> issued tunnel record
        self.exiting = False  # set, under the lock, once the instance has decided to go
        self.quit = threading.Event()

    def log(self, account, entry):
        with self.lock:
            self.logs.setdefault(account, []).append(entry)

    def scenario(self, account):
        with self.lock:
            return self.scenarios.get(account, {})


STATE = State()
CONFIG = {}


# ---------------------------------------------------------------- certificates


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _make_ca(common_name):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name(common_name))
        .issuer_name(_name(common_name))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def _make_server_cert(ca_key, ca_cert):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    names = [
        x509.DNSName("localhost"),
        # A reserved name no resolver knows unless a hosts file names it:
        # the static program's proof on another system reaches the services
        # through it, so it must come from that system's /etc/hosts.
        x509.DNSName("services.vexa.test"),
        # The knop endpoint's own name where a test gives the two names of
        # their own (served by a name service of the test's).
        x509.DNSName("knop.vexa.test"),
        x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
        x509.IPAddress(ipaddress.ip_address("::1")),
    ]
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name("vexa test services"))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.SubjectAlternativeName(names), critical=False)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    return key, cert


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _pem_cert(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _write_atomic(path, data, mode=0o644):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def make_certificates(state_dir):
    """Makes a fresh test CA, server certificate and unrelated CA; returns
    (server chain file, server key file)."""
    paths = {n: os.path.join(state_dir, n) for n in CERTIFICATE_FILES}
    ca_key, ca_cert = _make_ca("vexa test CA")
    server_key, server_cert = _make_server_cert(ca_key, ca_cert)
    _other_key, other_cert = _make_ca("vexa unrelated test CA")
    _write_atomic(paths["ca-key.pem"], _pem_key(ca_key), 0o600)
    _write_atomic(paths["server-key.pem"], _pem_key(server_key), 0o600)
    _write_atomic(paths["other-ca.pem"], _pem_cert(other_cert))
    _write_atomic(paths["server.pem"], _pem_cert(server_cert) + _pem_cert(ca_cert))
    _write_atomic(paths["ca.pem"], _pem_cert(ca_cert))
    return paths["server.pem"], paths["server-key.pem"]


# ---------------------------------------------------------------- answers


DELIVERY_KEYS = ("fill", "stall", "stall_at", "trickle", "head_trickle", "keep_alive", "http_version")


def raw_answer(plan):
    """(status, reason or None, body bytes, headers dict, truncate, delivery) of a
    raw answer plan; delivery holds the DELIVERY_KEYS the plan sets."""
    if not isinstance(plan, dict):
        plan = {"body": str(plan)}
    if "body_base64" in plan:
        body = base64.b64decode(plan["body_base64"])
    else:
        body = str(plan.get("body", "")).encode("utf-8")
    delivery = {key: plan[key] for key in DELIVERY_KEYS if key in plan}
    delivery.setdefault("keep_alive", True)
    return (int(plan.get("status", 200)), plan.get("reason"), body,
            dict(plan.get("headers", {})), bool(plan.get("truncate", False)), delivery)


def scenario_delivery(scenario):
    """The connection handling of the built route and tunnel answers."""
    delivery = {"keep_alive": bool(scenario.get("keep_alive", True))}
    if "http_version" in scenario:
        delivery["http_version"] = scenario["http_version"]
    return delivery


def routes_answer(account, scenario, center, peer):
    if "routes" in scenario:
        return raw_answer(scenario["routes"])
    areas = []
    by_name = {}
    for node, tunnel_id in zip(scenario.get("nodes", []), scenario.get("_tunnel_ids", [])):
        name = node.get("area", "area")
        if name not in by_name:
            by_name[name] = {"nodes": [], "area_code": node.get("area_code", len(areas) + 1),
                             "name": name, "weight": 1}
            areas.append(by_name[name])
        by_name[name]["nodes"].append({
            "computing_center": center, "ip": node.get("ip", "127.0.0.1"),
            "tunnel_id": tunnel_id, "connections": 0, "traffic_load": 0,
            "port": node.get("port", 22), "link_type": 1})
    body = json.dumps({"routes": areas, "client": {"ip": peer, "isp": "loopback"}})
    return (200, None, body.encode(), {"Content-Type": "application/json"}, False,
            scenario_delivery(scenario))


def tunnel_answer(account, node_index, tunnel_id):
    """The answer for one node's tunnel; remembers what it issued for the knop check."""
    scenario = STATE.scenario(account)
    nodes = scenario.get("nodes", [])
    plan = None
    if node_index is not None and node_index < len(nodes):
        plan = nodes[node_index].get("tunnel")
    if plan is None:
        plan = scenario.get("tunnel", {})
    if "status" in plan or "body" in plan or "body_base64" in plan:
        return raw_answer(plan), None
    unix_time = plan.get("unix_time")
    if unix_time is None:
        unix_time = round(time.time(), 6)
        if unix_time == int(unix_time):
            unix_time += 0.25
    issued = {
        "ip": plan.get("ip", "127.0.0.1"),
        "port": plan.get("port", 22),
        "remote_ip": plan.get("remote_ip", "10.0.0.1"),
        "unix_time": unix_time,
        "token": plan.get("token") or secrets.token_hex(16),
    }
    with STATE.lock:
        STATE.issued[issued["token"]] = dict(issued, account=account, tunnel_id=tunnel_id,
                                             used=False)
    body = json.dumps(issued).encode()
    return (200, None, body, {"Content-Type": "application/json"}, False,
            scenario_delivery(scenario)), issued


def verify_ticket(body):
    """(account, ticket text or None, verdict) for a knop body; verdict "ok" on success."""
    try:
        ciphertext = base64.b64decode(body, validate=True)
    except ValueError as e:
        return UNMATCHED, None, "body is not Base64: %s" % e
    try:
        plain = CONFIG["private_key"].decrypt(ciphertext, padding.OAEP(
            mgf=padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None))
    except ValueError:
        return UNMATCHED, None, "ticket does not decrypt"
    ticket = plain.decode("utf-8", errors="replace")
    fields = ticket.split("|", 4)
    if len(fields) != 5:
        return UNMATCHED, ticket, "ticket has %d fields, want 5" % len(fields)
    unix_time, remote_ip, ip, port, token = fields
    with STATE.lock:
        issued = STATE.issued.get(token)
        if issued is None:
            return UNMATCHED, ticket, "unknown token %r" % token
        account = issued["account"]
        if issued["used"]:
            return account, ticket, "token already used"
        want = [("unix_time", "%f" % issued["unix_time"], unix_time),
                ("remote_ip", str(issued["remote_ip"]), remote_ip),
                ("ip", str(issued["ip"]), ip),
                ("port", "%d" % issued["port"], port)]
        for name, expected, got in want:
            if expected != got:
                return account, ticket, "%s is %r, issued %r" % (name, got, expected)
        issued["used"] = True
    return account, ticket, "ok"


# ---------------------------------------------------------------- HTTP handling


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def version_string(self):
        return "vexa-test-services"

    def log_message(self, format, *args):  # noqa: A002 - quiet: the request log is the record
        pass

    # -- helpers

    def _split(self):
        path, _, query = self.path.partition("?")
        return path, query

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _entry(self, service, body=b""):
        path, query = self._split()
        return {
            "service": service, "method": self.command, "path": path, "query": query,
            "http_version": self.request_version, "peer": self.client_address[0],
            "peer_port": self.client_address[1],
            "tls_resumed": bool(getattr(self.connection, "session_reused", False)),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
            "body_has_line_break": b"\n" in body or b"\r" in body,
        }

    def _send(self, status, reason, body, headers=None, truncate=False, delivery=None):
        delivery = delivery or {}
        fill = int(delivery.get("fill", 0))
        # The status line is written with the handler's protocol version.
        http10 = str(delivery.get("http_version", "1.1")) == "1.0"
        if http10:
            self.protocol_version = "HTTP/1.0"
        if reason is None:
            self.send_response(status)
        else:
            self.log_request(status)
            self.send_response_only(status, reason)
            self.send_header("Server", self.version_string())
            self.send_header("Date", self.date_time_string())
        headers = dict(headers or {})
        if "Content-Type" not in headers and (body or fill):
            headers["Content-Type"] = "text/plain; charset=utf-8"
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) + fill + (100 if truncate else 0)))
        if http10:
            self.close_connection = True
        elif truncate or not delivery.get("keep_alive"):
            self.send_header("Connection", "close")
            self.close_connection = True
        # The header block is held back (not flushed) so that stall_at counts it.
        head = b"".join(self._headers_buffer) + b"\r\n"
        self._headers_buffer = []
        self._deliver(head, body, fill, delivery)

    def _deliver(self, head, body, fill, delivery):
        stall_at = int(delivery.get("stall_at", 0))
        stall = float(delivery.get("stall", 0))
        trickle = float(delivery.get("trickle", 0))
        head_trickle = float(delivery.get("head_trickle", 0))
        sent = 0

        def pieces():
            if head_trickle:
                for i, line in enumerate(head.splitlines(keepends=True)):
                    if i:
                        time.sleep(head_trickle)
                    yield line
            else:
                yield head
            if trickle:
                for i in range(len(body)):
                    if i:
                        time.sleep(trickle)
                    yield body[i:i + 1]
            else:
                yield body
            left = fill
            while left:
                chunk = min(left, 1 << 16)
                yield b"x" * chunk
                left -= chunk

        for piece in pieces():
            if stall and sent <= stall_at < sent + len(piece):
                cut = stall_at - sent
                self.wfile.write(piece[:cut])
                self.wfile.flush()
                sent += cut
                piece = piece[cut:]
                self._hold(stall)
                stall = 0
            self.wfile.write(piece)
            self.wfile.flush()
            sent += len(piece)

    def _hold(self, seconds):
        """Sends nothing for `seconds`, or until the client closes its end."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([self.connection], [], [], min(left, 0.2))
            # A client does not speak while it waits for its answer, so
            # anything readable is its leaving (or a byte not worth keeping).
            if readable:
                try:
                    left_us = not self.connection.recv(1)
                except ssl.SSLWantReadError:
                    left_us = False
                except (OSError, ssl.SSLError):
                    left_us = True
                if left_us:
                    raise ConnectionResetError("client left during the stall")

    def _send_json(self, status, value):
        self._send(status, None, json.dumps(value).encode(), {"Content-Type": "application/json"})

    def _send_answer(self, answer):
        status, reason, body, headers, truncate, delivery = answer
        self._send(status, reason, body, headers, truncate, delivery)

    # -- dispatch

    def do_GET(self):
        self._dispatch()

    def do_POST(self):
        self._dispatch()

    def do_PUT(self):
        self._dispatch()

    def do_HEAD(self):
        self._dispatch()

    def do_DELETE(self):
        self._dispatch()

    def _dispatch(self):
        try:
            path, _ = self._split()
            body = self._body()
            plain = not isinstance(self.connection, ssl.SSLSocket)
            if plain and not (self.server.service == "access" and path.startswith("/_control/")):
                self._send(400, None, b"only the control API answers without TLS")
            elif path.startswith("/_static/"):
                self._static(body)
            elif self.server.service == "access":
                if path.startswith("/_control/"):
                    self._control(body)
                else:
                    self._access(body)
            else:
                self._knop(body)
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True
        except Exception:  # a scenario the services cannot serve: say why
            text = traceback.format_exc()
            print(text, file=sys.stderr, flush=True)
            try:
                self._send(500, "Test Services Error", text.encode("utf-8", errors="replace"))
            except OSError:
                self.close_connection = True

    def _control(self, body):
        path, _ = self._split()
        parts = path.split("/")  # ["", "_control", what, arg...]
        what = parts[2] if len(parts) > 2 else ""
        arg = urllib.parse.unquote("/".join(parts[3:]), errors="surrogateescape")
        if what == "scenario" and self.command == "PUT" and len(parts) == 4:
            try:
                scenario = json.loads(body.decode("utf-8"))
                if not isinstance(scenario, dict):
                    raise ValueError("a scenario is a JSON object")
            except ValueError as e:
                self._send(400, None, ("bad scenario: %s" % e).encode())
                return
            with STATE.lock:
                ids = []
                for index, node in enumerate(scenario.get("nodes", [])):
                    tunnel_id = node.get("tunnel_id")
                    if tunnel_id is None:
                        tunnel_id = STATE.next_tunnel_id
                        STATE.next_tunnel_id += 1
                    ids.append(tunnel_id)
                    STATE.tunnels[tunnel_id] = (arg, index)
                scenario["_tunnel_ids"] = ids
                STATE.scenarios[arg] = scenario
                STATE.logs[arg] = []
            self._send_json(200, {"tunnel_ids": ids})
        elif what == "log" and self.command == "GET" and len(parts) == 4:
            with STATE.lock:
                entries = list(STATE.logs.get(arg, []))
            self._send_json(200, entries)
        elif what == "whoami" and self.command == "GET":
            with STATE.lock:
                exiting = STATE.exiting
            if exiting:
                self._send(503, None, b"exiting")
                return
            self._send_json(200, instance_info())
        elif what == "quit" and self.command == "POST":
            self._send_json(200, {"quitting": True})
            STATE.quit.set()
        else:
            self._send(404, None, b"unknown control request")

    def _static(self, body):
        path, _ = self._split()
        entry = self._entry("static", body)
        match = STATIC_PATH.match(path)
        if not match:
            STATE.log(UNMATCHED, entry)
            self._send(404, None, b"no such static document")
            return
        account = urllib.parse.unquote(match.group(1), errors="surrogateescape")
        name = urllib.parse.unquote(match.group(2), errors="surrogateescape")
        STATE.log(account, entry)
        plan = STATE.scenario(account).get("static", {}).get(name)
        if plan is None:
            self._send(404, None, b"no such static document")
        else:
            self._send_answer(raw_answer(plan))

    def _access(self, body):
        path, query = self._split()
        params = urllib.parse.parse_qs(query, keep_blank_values=True, errors="surrogateescape")
        routes = ROUTES_PATH.match(path)
        tunnel = TUNNEL_PATH.match(path)
        if routes:
            account = params.get("cluster_account", [""])[0]
            entry = self._entry("routes", body)
            entry["center"] = urllib.parse.unquote(routes.group(1), errors="surrogateescape")
            entry["operate"] = urllib.parse.unquote(routes.group(2), errors="surrogateescape")
            entry["account"] = account
            STATE.log(account, entry)
            if self.command != "GET":
                self._send(405, None, b"method not allowed")
                return
            scenario = STATE.scenario(account)
            self._send_answer(routes_answer(account, scenario, entry["center"],
                                            self.client_address[0]))
        elif tunnel:
            entry = self._entry("tunnel", body)
            try:
                tunnel_id = int(tunnel.group(1))
            except ValueError:
                tunnel_id = None
            with STATE.lock:
                owner = STATE.tunnels.get(tunnel_id)
            entry["tunnel_id"] = tunnel_id
            if owner is None:
                STATE.log(UNMATCHED, entry)
                self._send(404, None, b"unknown tunnel")
                return
            account, node_index = owner
            entry["node_index"] = node_index
            if self.command != "GET":
                STATE.log(account, entry)
                self._send(405, None, b"method not allowed")
                return
            answer, issued = tunnel_answer(account, node_index, tunnel_id)
            entry["answer"] = issued
            STATE.log(account, entry)
            self._send_answer(answer)
        else:
            entry = self._entry("unknown", body)
            account = params.get("cluster_account", [UNMATCHED])[0]
            STATE.log(account, entry)
            self._send(404, None, b"no such access-service path")

    def _knop(self, body):
        path, _ = self._split()
        entry = self._entry("knop", body)
        entry["content_type"] = self.headers.get("Content-Type")
        if path != "/api/v1/knop" or self.command != "POST":
            entry["verdict"] = "not a knop request"
            entry["status"] = 404
            STATE.log(UNMATCHED, entry)
            self._send(404, None, b"no such knop path")
            return
        account, ticket, verdict = verify_ticket(body)
        entry["ticket"] = ticket
        entry["verdict"] = verdict
        if verdict == "ok":
            plan = dict(STATE.scenario(account).get("knop", {}))
            plan.setdefault("status", 201)
            answer = raw_answer(plan)
        else:
            answer = (400, None, verdict.encode("utf-8"), {}, False, {})
        entry["status"] = answer[0]
        STATE.log(account, entry)
        self._send_answer(answer)


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    """A CONNECT proxy that only reaches this process's own TLS ports."""

    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002
        pass

    def do_CONNECT(self):
        entry = {"service": "proxy", "method": "CONNECT", "target": self.path,
                 "peer": self.client_address[0],
                 "headers": [[k, v] for k, v in self.headers.items()]}
        account = "_proxy"
        auth = self.headers.get("Proxy-Authorization", "")
        if auth.lower().startswith("basic "):
            try:
                user = base64.b64decode(auth[6:].strip()).decode("utf-8").partition(":")[0]
                account = urllib.parse.unquote(user)
            except ValueError:
                pass
        STATE.log(account, entry)
        host, _, port = self.path.rpartition(":")
        host = host.strip("[]")
        allowed_ports = {str(CONFIG["access_port"]), str(CONFIG["knop_port"])}
        # The test names of the services are known here without a name
        # service, as a far proxy knows names the client cannot look up.
        own_names = {"services.vexa.test": "127.0.0.1", "knop.vexa.test": "127.0.0.1"}
        if host not in ("127.0.0.1", "::1", "localhost", "127.0.0.2", *own_names) \
                or port not in allowed_ports:
            self.send_error(403, "only this process's own services")
            return
        try:
            upstream = socket.create_connection((own_names.get(host, host), int(port)), timeout=10)
        except OSError as e:
            self.send_error(502, str(e))
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        self._relay(self.connection, upstream)

    def _relay(self, a, b):
        sockets = [a, b]
        try:
            while True:
                readable, _, _ = select.select(sockets, [], [], 30)
                if not readable:
                    return
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (b if s is a else a).sendall(data)
        except OSError:
            return
        finally:
            b.close()


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, family, handler, service, tls_context):
        self.address_family = family
        self.service = service
        self.tls_context = tls_context
        super().__init__(address, handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so that a
        # client that stalls or rejects the certificate holds up nobody else.
        request.settimeout(30)
        # As real servers do on kept connections: an answer's header and body,
        # written apart, must not wait for the client's delayed
        # acknowledgement of the header (Nagle's algorithm).
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls_context is None or not self._starts_tls(request):
            self.RequestHandlerClass(request, client_address, self)
            return
        try:
            conn = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            conn.close()

    @staticmethod
    def _starts_tls(request):
        """Whether the client opens with a TLS handshake record (rather than plain HTTP)."""
        try:
            first = request.recv(1, socket.MSG_PEEK)
        except OSError:
            return True
        return first == b"\x16"

    def handle_error(self, request, client_address):
        kind = sys.exc_info()[0]
        if kind is not None and issubclass(kind, (ConnectionError, ssl.SSLError, socket.timeout)):
            return
        traceback.print_exc()


# ---------------------------------------------------------------- start-up


def start_servers(tls):
    """Listens on ports of the system's choosing; the access and knop ports
    picked on 127.0.0.1 are then tried on ::1 and 127.0.0.2 as well."""
    servers = []

    def add(host, family, port, handler, service, context, required):
        try:
            servers.append(Server((host, port), family, handler, service, context))
        except OSError as e:
            if required:
                raise OSError("cannot listen on %s port %d: %s" % (host, port, e)) from e
            return False
        return True

    add("127.0.0.1", socket.AF_INET, 0, Handler, "access", tls, True)
    CONFIG["access_port"] = servers[-1].server_address[1]
    add("127.0.0.1", socket.AF_INET, 0, Handler, "knop", tls, True)
    CONFIG["knop_port"] = servers[-1].server_address[1]
    access_port, knop_port = CONFIG["access_port"], CONFIG["knop_port"]
    ipv6 = socket.has_ipv6 and add("::1", socket.AF_INET6, access_port, Handler, "access",
                                   tls, False)
    if ipv6:
        ipv6 = add("::1", socket.AF_INET6, knop_port, Handler, "knop", tls, False)
    CONFIG["ipv6"] = bool(ipv6)
    mismatch = add("127.0.0.2", socket.AF_INET, access_port, Handler, "access", tls, False)
    if mismatch:
        add("127.0.0.2", socket.AF_INET, knop_port, Handler, "knop", tls, False)
    CONFIG["mismatch_host"] = "127.0.0.2" if mismatch else None
    add("127.0.0.1", socket.AF_INET, 0, ProxyHandler, "proxy", None, True)
    CONFIG["proxy_port"] = servers[-1].server_address[1]
    for server in servers:
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                         daemon=True).start()
    return servers


def remove_quietly(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def start_time(pid):
    """The kernel's start time of process `pid` (clock ticks since boot), or
    None when there is no such process; with the pid it names one process for
    good, even after the pid is given to another."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as source:
            stat = source.read()
    except OSError:
        return None
    # The command name in parentheses may hold blanks; the fields after it do not.
    fields = stat[stat.rindex(b")") + 2:].split()
    if fields[0] == b"Z":
        return None
    return int(fields[19])


def info_path(state_dir):
    return os.path.join(state_dir, "info.json")


def instance_info():
    return {
        "pid": os.getpid(), "start_time": CONFIG["start_time"], "owner_pid": CONFIG["owner_pid"],
        "state_dir": CONFIG["state_dir"],
        "access_port": CONFIG["access_port"], "knop_port": CONFIG["knop_port"],
        "proxy_port": CONFIG["proxy_port"], "mismatch_host": CONFIG["mismatch_host"],
        "ipv6": CONFIG["ipv6"],
        "access_url": "https://127.0.0.1:%d/vpn/api/v4" % CONFIG["access_port"],
        "knop_url": "https://127.0.0.1:%d/api/v1/knop" % CONFIG["knop_port"],
        "ca_file": os.path.join(CONFIG["state_dir"], "ca.pem"),
        "other_ca_file": os.path.join(CONFIG["state_dir"], "other-ca.pem"),
    }


def serve(args):
    """Runs one instance in the foreground until it is told to go, its owner
    is gone, or a signal ends it; it then removes what it wrote."""
    state_dir = os.path.realpath(args.state_dir)
    os.makedirs(state_dir, exist_ok=True)
    failed = os.path.join(state_dir, "failed")
    remove_quietly(info_path(state_dir))
    remove_quietly(failed)
    owner_started = start_time(args.owner_pid) if args.owner_pid else None
    CONFIG.update(state_dir=state_dir, owner_pid=args.owner_pid, start_time=start_time(os.getpid()))
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, lambda *_: STATE.quit.set())
    try:
        if args.owner_pid and owner_started is None:
            raise RuntimeError("owner process %d is gone already" % args.owner_pid)
        with open(args.private_key, "rb") as f:
            CONFIG["private_key"] = serialization.load_pem_private_key(f.read(), password=None)
        chain, key = make_certificates(state_dir)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(chain, key)
        servers = start_servers(tls)
    except Exception as e:  # report any start-up failure to whoever waits for the info
        _write_atomic(failed, ("%s\n" % e).encode())
        print("vexa test services: %s" % e, file=sys.stderr)
        return 1
    _write_atomic(info_path(state_dir), (json.dumps(instance_info()) + "\n").encode())

    while not STATE.quit.wait(0.2):
        if args.owner_pid and start_time(args.owner_pid) != owner_started:
            break
    with STATE.lock:
        STATE.exiting = True
    for server in servers:
        server.socket.close()
    remove_state(state_dir)
    sys.stdout.flush()
    sys.stderr.flush()
    # Request threads may be mid-answer; they are not worth waiting for.
    os._exit(0)


def read_info(state_dir):
    try:
        with open(info_path(state_dir), encoding="utf-8") as source:
            return json.load(source)
    except (OSError, ValueError):
        return None


def running(info):
    return bool(info) and start_time(info["pid"]) == info["start_time"]


def state_dir_of(args):
    if args.run_dir:
        # The instance of a test run: its owner is the process that runs the
        # tests (ctest), whose children find it by their parent's id.
        return os.path.join(args.run_dir, "run-%d" % os.getppid())
    return args.state_dir


def start(args):
    """Starts an instance in its own session and prints its info (JSON, one
    line) once it serves. With --owner parent it ends when the process that
    ran this command ends, however that happens."""
    state_dir = os.path.realpath(state_dir_of(args))
    os.makedirs(state_dir, exist_ok=True)
    if running(read_info(state_dir)):
        print("vexa test services: an instance already runs in %s" % state_dir, file=sys.stderr)
        return 1
    owner = os.getppid() if args.owner == "parent" or args.run_dir else 0

    def interrupt(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)

    # Cut short, start ends the instance it was waiting for (below).
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)
    failed = os.path.join(state_dir, "failed")
    remove_quietly(info_path(state_dir))
    remove_quietly(failed)
    log_path = os.path.join(state_dir, LOG_FILE)
    with open(log_path, "ab") as log:
        process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "serve", "--state-dir", state_dir,
             "--private-key", os.path.abspath(args.private_key), "--owner-pid", str(owner)],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True,
            close_fds=True)
    info = None
    try:
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline and process.poll() is None:
            info = read_info(state_dir)
            if info or os.path.exists(failed):
                break
            time.sleep(0.02)
    except BaseException:
        process.kill()
        process.wait()
        remove_state(state_dir)
        raise
    if not info:
        process.kill()
        process.wait()
        reason = "not serving after %d s" % START_TIMEOUT
        if os.path.exists(failed):
            with open(failed, encoding="utf-8") as source:
                reason = source.read().strip()
        with open(log_path, encoding="utf-8", errors="replace") as source:
            log_text = source.read()[-2000:]
        print("vexa test services did not start: %s\n%s" % (reason, log_text), file=sys.stderr)
        remove_state(state_dir)
        return 1
    print(json.dumps(info), flush=True)
    return 0


def remove_state(state_dir):
    for name in CERTIFICATE_FILES + ("info.json", "failed", LOG_FILE):
        remove_quietly(os.path.join(state_dir, name))
    try:
        os.rmdir(state_dir)
    except OSError:
        pass


def stop(args):
    """Ends the instance of the state directory, if it still runs, and waits
    until it is gone."""
    state_dir = os.path.realpath(state_dir_of(args))
    info = read_info(state_dir)
    if running(info):
        os.kill(info["pid"], signal.SIGTERM)
        deadline = time.monotonic() + STOP_TIMEOUT
        while running(info) and time.monotonic() < deadline:
            time.sleep(0.02)
        if running(info):
            os.kill(info["pid"], signal.SIGKILL)
            while running(info):
                time.sleep(0.02)
    remove_state(state_dir)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("start", "stop"):
        command = commands.add_parser(name)
        where = command.add_mutually_exclusive_group(required=True)
        where.add_argument("--state-dir")
        where.add_argument("--run-dir")
        if name == "start":
            command.add_argument("--private-key", default=DEV_PRIVATE_KEY)
            command.add_argument("--owner", choices=("parent", "none"), default="none")
    command = commands.add_parser("serve")
    command.add_argument("--state-dir", required=True)
    command.add_argument("--private-key", default=DEV_PRIVATE_KEY)
    command.add_argument("--owner-pid", type=int, default=0)
    args = parser.parse_args()
    try:
        return {"start": start, "stop": stop, "serve": serve}[args.command](args)
    except KeyboardInterrupt as stop_reason:
        print("vexa test services: interrupted (%s)" % (stop_reason or "Ctrl-C"), file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
