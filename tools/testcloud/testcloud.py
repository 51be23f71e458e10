#!/usr/bin/env python3
"""A local stand-in for the service's cloud, over HTTPS with a test CA (standard library only).

It serves what the client relies on:
  GET  /servers.txt                    the shared server list (plain text, or Base64 when so configured)
  POST /api/devices/heartbeat          device registry: record a device's beat, answer {revoked, main}
  GET  /api/devices/<key>?device=<id>  device registry: {devices, revoked, main}; 403 for an unknown device
  POST /api/devices/<key>/action       device registry: rename, revoke, allow, make_main, delete
  GET  /app/version.json               the update manifest
  GET  /app/<file>                     installers

and a control API for tests and the demo (JSON in, JSON out):
  POST /_control/reset                 forget rules, devices, recorded requests; restore the documents
  POST /_control/config                {"servers": text, "servers_base64": bool, "manifest": object,
                                        "windows": entry object or null}
  POST /_control/installer             {"name", "size" or "content_base64", "version_code", "version_name",
                                        "notes", "publish" (default true)}: stores /app/<name>, answers its
                                        manifest entry (url, sha256, size, ...) and, when published, makes it
                                        the manifest's "windows" entry
  POST /_control/rule                  {"path", "status", "body", "size", "delay", "body_delay",
                                        "content_length", "location", "times"} changes the answers for a path
                                        (see Rule); {"path", "clear": true} removes the rule
  GET  /_control/requests              the requests received so far (method, path, query, headers, body)
  GET  /_control/devices               the whole device registry

On start it prints one JSON line to standard output (and to --ready-file): the base address, the port and
the ports of two extra listeners whose certificates must be refused (self-signed, and from the test CA
for another host name). All listeners serve the same cloud on 127.0.0.1.
"""

import argparse
import base64
import hashlib
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
PATTERN = b"0123456789abcdef"
PIECE = 100_000  # bytes written at a time; larger than the client's blocks on purpose
DEFAULT_INSTALLER = "KORVANTE-1.4.14-setup.exe"


def now_ms():
    return int(time.time() * 1000)


def repeat_to(data, size):
    """`data` repeated and cut to exactly `size` bytes."""
    if size <= 0:
        return b""
    data = data or PATTERN
    return (data * (size // len(data) + 1))[:size]


class Rule:
    """How the answers for one path differ from the normal ones.

    status, body / size (body repeated to that many bytes, default pattern "0123456789abcdef"): replace the
    normal answer. location: a redirect (status 302 unless given). delay: seconds before the headers;
    body_delay: seconds between the headers and the body. content_length false: no length header, the body
    is sent chunked. times: the rule applies to that many requests, then disappears.
    """

    def __init__(self, spec):
        self.status = spec.get("status")
        self.body = spec.get("body")
        self.size = spec.get("size")
        self.location = spec.get("location")
        self.delay = float(spec.get("delay", 0))
        self.body_delay = float(spec.get("body_delay", 0))
        self.content_length = bool(spec.get("content_length", True))
        self.times = spec.get("times")
        if self.location is not None and self.status is None:
            self.status = 302

    def replaces_answer(self):
        return self.status is not None or self.body is not None or self.size is not None


class Cloud:
    """Everything the cloud knows. One lock guards it all."""

    def __init__(self, public_url, servers):
        self.lock = threading.Lock()
        self.public_url = public_url
        self.default_servers = servers
        self.reset()

    def reset(self):
        with self.lock:
            self.rules = {}
            self.requests = []
            self.devices = {}  # key -> {device id -> record}, in order of first contact
            self.servers = self.default_servers
            self.servers_base64 = False
            self.files = {}
            self.manifest = {}
            self._add_installer({"name": DEFAULT_INSTALLER, "size": 4096, "version_code": 10414,
                                 "version_name": "1.4.14"})

    # ---- documents --------------------------------------------------------------------------------------

    def configure(self, spec):
        with self.lock:
            if "servers" in spec:
                self.servers = spec["servers"]
            if "servers_base64" in spec:
                self.servers_base64 = bool(spec["servers_base64"])
            if "manifest" in spec:
                self.manifest = spec["manifest"]
            if "windows" in spec:
                if spec["windows"] is None:
                    self.manifest.pop("windows", None)
                else:
                    self.manifest["windows"] = spec["windows"]
        return {"ok": True}

    def add_installer(self, spec):
        with self.lock:
            return self._add_installer(spec)

    def _add_installer(self, spec):
        name = spec["name"]
        if "content_base64" in spec:
            content = base64.b64decode(spec["content_base64"])
        else:
            content = repeat_to(b"MZ" + PATTERN, int(spec.get("size", 4096)))
        self.files["/app/" + name] = content
        entry = {
            "version_code": spec.get("version_code", 10415),
            "version_name": spec.get("version_name", "1.4.15"),
            "url": self.public_url + "/app/" + name,
            "sha256": hashlib.sha256(content).hexdigest(),
            "size": len(content),
            "notes": spec.get("notes", ""),
        }
        if spec.get("publish", True):
            self.manifest["windows"] = entry
        return entry

    def server_list(self):
        with self.lock:
            text = self.servers.encode()
            return base64.b64encode(text) if self.servers_base64 else text

    # ---- rules and the request record -------------------------------------------------------------------

    def set_rule(self, spec):
        with self.lock:
            if spec.get("clear"):
                self.rules.pop(spec["path"], None)
            else:
                self.rules[spec["path"]] = Rule(spec)
        return {"ok": True}

    def take_rule(self, path):
        with self.lock:
            rule = self.rules.get(path)
            if rule is not None and rule.times is not None:
                rule.times -= 1
                if rule.times <= 0:
                    del self.rules[path]
            return rule

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            del self.requests[:-1000]

    # ---- device registry --------------------------------------------------------------------------------

    @staticmethod
    def _public(record, asking):
        online = record["online"] and now_ms() - record["last_seen"] <= 2000 * max(1, record["interval"])
        return {
            "id": record["id"], "name": record["name"], "platform": record["platform"], "model": record["model"],
            "online": online, "revoked": record["revoked"], "current": record["id"] == asking,
            "main": record["main"], "first_seen": record["first_seen"], "last_seen": record["last_seen"],
            "rx": record["rx"], "tx": record["tx"],
        }

    def heartbeat(self, beat):
        key, device = beat.get("uuid"), beat.get("device")
        if not isinstance(key, str) or not key or not isinstance(device, str) or not device:
            return 400, {"error": "uuid and device are required"}
        with self.lock:
            devices = self.devices.setdefault(key, {})
            record = devices.get(device)
            if record is None:
                record = {"id": device, "name": "", "platform": "", "model": "", "online": False,
                          "revoked": False, "main": not devices, "first_seen": now_ms(), "last_seen": 0,
                          "rx": 0, "tx": 0, "session": 0, "interval": 60, "renamed": False}
                devices[device] = record
            for field in ("platform", "model"):
                if isinstance(beat.get(field), str):
                    record[field] = beat[field]
            if isinstance(beat.get("name"), str) and not record["renamed"]:
                record["name"] = beat["name"]
            record["online"] = beat.get("online") is True
            for field in ("session", "rx", "tx", "interval"):
                if isinstance(beat.get(field), int):
                    record[field] = beat[field]
            record["last_seen"] = now_ms()
            return 200, {"revoked": record["revoked"], "main": record["main"]}

    def device_list(self, key, asking):
        with self.lock:
            devices = self.devices.get(key, {})
            me = devices.get(asking)
            if me is None:
                return 403, {"error": "unknown device"}
            return 200, {"devices": [self._public(r, asking) for r in devices.values()],
                         "revoked": me["revoked"], "main": me["main"]}

    def device_action(self, key, request):
        with self.lock:
            devices = self.devices.get(key, {})
            actor = devices.get(request.get("device"))
            if actor is None or not actor["main"] or actor["revoked"]:
                return 403, {"error": "only the main device may do this"}
            target = devices.get(request.get("target"))
            if target is None:
                return 404, {"error": "no such device"}
            action = request.get("action")
            if action == "rename":
                name = request.get("name")
                if not isinstance(name, str) or not name.strip():
                    return 400, {"error": "a name is required"}
                target["name"], target["renamed"] = name.strip(), True
            elif action in ("revoke", "delete") and target is actor:
                return 400, {"error": "the main device cannot " + action + " itself"}
            elif action == "revoke":
                target["revoked"] = True
            elif action == "allow":
                target["revoked"] = False
            elif action == "make_main":
                if target["revoked"]:
                    return 400, {"error": "a revoked device cannot become the main device"}
                actor["main"], target["main"] = False, True
            elif action == "delete":
                del devices[target["id"]]
            else:
                return 400, {"error": "unknown action"}
            return 200, {"ok": True}

    def registry(self):
        with self.lock:
            return {key: [self._public(r, "") for r in devices.values()] for key, devices in self.devices.items()}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30  # seconds of socket inactivity before a connection is dropped
    cloud = None  # set by serve()

    def log_message(self, fmt, *args):
        if self.server.verbose:
            super().log_message(fmt, *args)

    def setup(self):
        super().setup()
        self.connection.do_handshake()  # here, on the connection's own thread, not in the accept loop

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def answer(self):
        parts = urlsplit(self.path)
        path, query = parts.path, parts.query
        body = self.read_body()
        if path.startswith("/_control/"):
            status, document = self.control(path[len("/_control/"):], body)
            return self.send(status, json.dumps(document).encode(), "application/json", None)
        self.cloud.record({"method": self.command, "path": path, "query": query,
                           "headers": {k: v for k, v in self.headers.items()},
                           "body": body.decode("utf-8", "replace")})
        rule = self.cloud.take_rule(path)
        if rule is not None and rule.replaces_answer():
            data = rule.body.encode() if isinstance(rule.body, str) else b""
            if rule.size is not None:
                data = repeat_to(data, int(rule.size))
            status, content_type = rule.status or 200, "application/octet-stream"
        else:
            status, data, content_type = self.route(path, query, body)
        self.send(status, data, content_type, rule)

    def route(self, path, query, body):
        """The normal answer: (status, body bytes, content type)."""
        cloud = self.cloud
        if self.command == "GET" and path == "/servers.txt":
            return 200, cloud.server_list(), "text/plain; charset=utf-8"
        if self.command == "GET" and path == "/app/version.json":
            with cloud.lock:
                return 200, json.dumps(cloud.manifest).encode(), "application/json"
        if self.command == "GET" and path.startswith("/app/"):
            with cloud.lock:
                content = cloud.files.get(path)
            if content is not None:
                return 200, content, "application/octet-stream"
        if path.startswith("/api/devices/"):
            rest = path[len("/api/devices/"):]
            if self.command == "POST" and rest == "heartbeat":
                status, document = cloud.heartbeat(self.json_body(body))
            elif self.command == "GET" and rest and "/" not in rest:
                status, document = cloud.device_list(rest, parse_qs(query).get("device", [""])[0])
            elif self.command == "POST" and rest.endswith("/action") and rest.count("/") == 1:
                status, document = cloud.device_action(rest[: -len("/action")], self.json_body(body))
            else:
                status, document = 404, {"error": "not found"}
            return status, json.dumps(document).encode(), "application/json"
        return 404, b"not found\n", "text/plain; charset=utf-8"

    @staticmethod
    def json_body(body):
        try:
            value = json.loads(body or b"{}")
        except ValueError:
            return {}
        return value if isinstance(value, dict) else {}

    def control(self, command, body):
        cloud = self.cloud
        spec = self.json_body(body)
        if self.command == "POST" and command == "reset":
            cloud.reset()
            return 200, {"ok": True}
        if self.command == "POST" and command == "config":
            return 200, cloud.configure(spec)
        if self.command == "POST" and command == "installer" and isinstance(spec.get("name"), str):
            return 200, cloud.add_installer(spec)
        if self.command == "POST" and command == "rule" and isinstance(spec.get("path"), str):
            return 200, cloud.set_rule(spec)
        if self.command == "GET" and command == "requests":
            with cloud.lock:
                return 200, list(cloud.requests)
        if self.command == "GET" and command == "devices":
            return 200, cloud.registry()
        return 404, {"error": "unknown control request"}

    def send(self, status, data, content_type, rule):
        rule = rule or Rule({})
        if rule.delay:
            time.sleep(rule.delay)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if rule.location is not None:
            self.send_header("Location", rule.location)
        if rule.content_length:
            self.send_header("Content-Length", str(len(data)))
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        if rule.body_delay:
            time.sleep(rule.body_delay)
        for start in range(0, len(data), PIECE):
            piece = data[start:start + PIECE]
            if rule.content_length:
                self.wfile.write(piece)
            else:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        if not rule.content_length:
            self.wfile.write(b"0\r\n\r\n")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64
    verbose = False

    def handle_error(self, request, client_address):
        # Clients that refuse a certificate or give up waiting end connections abruptly; that is expected.
        if isinstance(sys.exc_info()[1], (OSError, ssl.SSLError)) and not self.verbose:
            return
        super().handle_error(request, client_address)


def listen(cert_dir, name, port, verbose):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(cert_dir, name + ".pem"), os.path.join(cert_dir, name + ".key"))
    server = Server(("127.0.0.1", port), Handler)
    server.verbose = verbose
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    parser = argparse.ArgumentParser(description="Local HTTPS test cloud")
    parser.add_argument("--cert-dir", required=True, help="certificates from make-certs.sh (made when missing)")
    parser.add_argument("--port", type=int, default=0, help="port of the main listener (0: any free port)")
    parser.add_argument("--servers-file", help="initial server list document")
    parser.add_argument("--ready-file", help="also write the start line to this file")
    parser.add_argument("--exit-on-stdin-eof", action="store_true",
                        help="stop when standard input closes (the starting process ended)")
    parser.add_argument("--verbose", action="store_true", help="log every request to standard error")
    args = parser.parse_args()

    subprocess.run(["bash", os.path.join(HERE, "make-certs.sh"), args.cert_dir], check=True)
    servers = ""
    if args.servers_file:
        with open(args.servers_file, encoding="utf-8") as f:
            servers = f.read()

    Handler.cloud = Cloud("", servers)  # the address is known once the port is
    port = listen(args.cert_dir, "server", args.port, args.verbose)
    Handler.cloud.public_url = "https://localhost:%d" % port
    Handler.cloud.reset()
    ready = {
        "url": Handler.cloud.public_url,
        "port": port,
        "self_signed_port": listen(args.cert_dir, "self-signed", 0, args.verbose),
        "wrong_host_port": listen(args.cert_dir, "wrong-host", 0, args.verbose),
        "ca": os.path.abspath(os.path.join(args.cert_dir, "ca.pem")),
    }
    line = json.dumps(ready)
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w", encoding="utf-8") as f:
            f.write(line + "\n")
        os.replace(args.ready_file + ".tmp", args.ready_file)
    print(line, flush=True)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if args.exit_on_stdin_eof:
        while sys.stdin.buffer.read(4096):
            pass
    else:
        threading.Event().wait()


if __name__ == "__main__":
    main()
