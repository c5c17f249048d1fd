#!/usr/bin/env python3
"""Loopback stand-ins for the relay nodes and a flaky tunnel entry.

Run by the sandbox as its own long-lived process:

    relay_helper.py PLAN.json STATE.json

PLAN.json says what to open:

    {"relays": 4,
     "forwarders": [{"name": "flaky", "target": 2222, "drop_first": 1}],
     "web": true}

- every relay is a TCP listener on 127.0.0.1 that accepts a connection and
  closes it at once, which is all the launcher's probe does with a node;
- every forwarder is a TCP listener on 127.0.0.1 that closes its first
  `drop_first` connections without a word and relays every later one, byte for
  byte in both directions, to 127.0.0.1:`target`;
- with "web", a TCP listener on 127.0.0.1 that answers every HTTP request
  with a short page quoting the request's first line: something on the
  center side to forward a port to (ssh -L), as a notebook server would be.

Once everything listens, STATE.json is written (atomically) with the chosen
ports and is then kept up to date with the number of connections each listener
has taken:

    {"pid": 123, "relays": [41001, ...], "relay_connections": [5, ...],
     "forwarders": {"flaky": {"port": 41005, "connections": 2, "dropped": 1}},
     "web": 41006}

SIGUSR1 arms every forwarder again: its next `drop_first` connections are
dropped. The process ends on SIGTERM or SIGINT.
"""

import json
import os
import signal
import socket
import sys
import threading


class State:
    """The counters, written to the state file after every change."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.data = {"pid": os.getpid(), "relays": [], "relay_connections": [], "forwarders": {}}

    def update(self, change):
        with self.lock:
            change(self.data)
            temporary = self.path + ".tmp"
            with open(temporary, "w", encoding="utf-8") as out:
                json.dump(self.data, out)
            os.replace(temporary, self.path)


def listen():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(128)
    return server


def serve_relay(server, index, state):
    while True:
        connection, _ = server.accept()
        connection.close()

        def count(data):
            data["relay_connections"][index] += 1

        state.update(count)


def serve_web(server):
    while True:
        connection, _ = server.accept()
        threading.Thread(target=answer_web, args=(connection,), daemon=True).start()


def answer_web(connection):
    with connection:
        connection.settimeout(30)
        request = b""
        try:
            while b"\r\n\r\n" not in request and len(request) < 65536:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                request += chunk
            body = b"the sandbox's web server answers " + request.split(b"\r\n", 1)[0] + b"\n"
            connection.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                               b"Connection: close\r\n\r\n" % len(body) + body)
        except OSError:
            pass


class Splice:
    """Relays one accepted connection and its upstream in both directions.

    Each direction passes the end of its stream on as a half close; the two
    sockets are closed once both directions are done."""

    def __init__(self, client, upstream):
        self.sockets = (client, upstream)
        self.lock = threading.Lock()
        self.running = 2

    def start(self):
        client, upstream = self.sockets
        for source, sink in ((client, upstream), (upstream, client)):
            threading.Thread(target=self.pump, args=(source, sink), daemon=True).start()

    def pump(self, source, sink):
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                sink.sendall(chunk)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            # A reset on either side ends the whole connection.
            for end in self.sockets:
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        with self.lock:
            self.running -= 1
            if self.running:
                return
        for end in self.sockets:
            end.close()


class Forwarder:
    """One forwarder's listener and how many connections it still drops."""

    def __init__(self, server, name, target, drop_first):
        self.server = server
        self.name = name
        self.target = target
        self.drop_first = drop_first
        self.lock = threading.Lock()
        self.drops_left = drop_first

    def arm(self):
        with self.lock:
            self.drops_left = self.drop_first

    def take_drop(self):
        with self.lock:
            if self.drops_left > 0:
                self.drops_left -= 1
                return True
            return False

    def serve(self, state):
        while True:
            connection, _ = self.server.accept()
            dropped = self.take_drop()

            def count(data, dropped=dropped):
                entry = data["forwarders"][self.name]
                entry["connections"] += 1
                entry["dropped"] += 1 if dropped else 0

            state.update(count)
            if dropped:
                connection.close()
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target), timeout=10)
                upstream.settimeout(None)
            except OSError:
                connection.close()
                continue
            Splice(connection, upstream).start()


def main():
    plan_path, state_path = sys.argv[1], sys.argv[2]
    with open(plan_path, encoding="utf-8") as plan_file:
        plan = json.load(plan_file)
    state = State(state_path)
    threads = []

    relays = [listen() for _ in range(int(plan.get("relays", 1)))]

    def add_relays(data):
        data["relays"] = [server.getsockname()[1] for server in relays]
        data["relay_connections"] = [0] * len(relays)

    for index, server in enumerate(relays):
        threads.append(threading.Thread(target=serve_relay, args=(server, index, state), daemon=True))

    forwarders = []
    for entry in plan.get("forwarders", []):
        forwarder = Forwarder(listen(), entry["name"], int(entry["target"]), int(entry.get("drop_first", 0)))
        forwarders.append(forwarder)
        threads.append(threading.Thread(target=forwarder.serve, args=(state,), daemon=True))

    def add_forwarders(data):
        for forwarder in forwarders:
            data["forwarders"][forwarder.name] = {
                "port": forwarder.server.getsockname()[1],
                "target": forwarder.target,
                "connections": 0,
                "dropped": 0,
            }

    web = listen() if plan.get("web") else None
    if web:
        threads.append(threading.Thread(target=serve_web, args=(web,), daemon=True))

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGUSR1, lambda *_: [forwarder.arm() for forwarder in forwarders])

    # Everything is bound before the state file appears: its existence is the
    # sandbox's sign that the ports can be handed out.
    def ready(data):
        add_relays(data)
        add_forwarders(data)
        if web:
            data["web"] = web.getsockname()[1]

    state.update(ready)
    for thread in threads:
        thread.start()
    stop.wait()


if __name__ == "__main__":
    main()
