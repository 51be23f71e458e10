"""Local stand-ins for the service's servers, for the demo and the end-to-end tests.

Everything listens on loopback addresses only:
  * one VLESS server (Debian's v2ray, security "none") per location, on 127.0.0.2 .. 127.0.0.7;
  * a connectivity-check server on 127.0.0.1 that answers 204 to GET /generate_204 (directly, or as the
    target that the VLESS servers reach on behalf of the checks).
"""

import http.server
import json
import os
import socket
import subprocess
import threading
import time

LOCATIONS = ["NETHERLANDS", "NETHERLANDS_TLS", "UK", "CDN_POLAND", "CDN_FINLAND", "CDN_RUSSIA"]
ADDRESSES = {name: "127.0.0.%d" % (index + 2) for index, name in enumerate(LOCATIONS)}


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for_listener(host, port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class CheckServer:
    """Answers 204 to /generate_204 and 404 to anything else; counts the 204s."""

    def __init__(self):
        owner = self
        self.hits = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.endswith("/generate_204"):
                    owner.hits += 1
                    self.send_response(204)
                else:
                    self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def host(self):
        return "127.0.0.1:%d" % self.port

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class VlessServer:
    """One v2ray VLESS server (security none) for one location."""

    def __init__(self, location, uuid, port, workdir, v2ray="v2ray"):
        self.location = location
        self.address = ADDRESSES[location]
        self.port = port
        self.uuid = uuid
        self.access_log = os.path.join(workdir, "vless-%s.log" % location)
        self.config_path = os.path.join(workdir, "vless-%s.json" % location)
        self.v2ray = v2ray
        self.process = None
        config = {
            "log": {"loglevel": "warning", "access": self.access_log},
            "inbounds": [{
                "listen": self.address, "port": port, "protocol": "vless",
                "settings": {"clients": [{"id": uuid}], "decryption": "none"},
                "streamSettings": {"network": "tcp", "security": "none"},
            }],
            "outbounds": [{"protocol": "freedom"}],
        }
        with open(self.config_path, "w") as f:
            json.dump(config, f)

    @property
    def link(self):
        return "vless://%s@%s:%d?type=tcp&security=none#%s" % (self.uuid, self.address, self.port, self.location)

    def start(self):
        self.process = subprocess.Popen([self.v2ray, "-config", self.config_path],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for_listener(self.address, self.port):
            raise RuntimeError("VLESS server for %s did not start" % self.location)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


def start_locations(uuid, workdir, v2ray="v2ray"):
    """Starts one VLESS server per location, all on one port; returns them by location."""
    port = free_port("127.0.0.2")
    servers = {name: VlessServer(name, uuid, port, workdir, v2ray) for name in LOCATIONS}
    for server in servers.values():
        server.start()
    return servers


def location_hosts_override():
    """The value of KORVANTE_LOCATION_HOSTS that points the service at these servers."""
    return ",".join("%s=%s" % (name, ADDRESSES[name]) for name in LOCATIONS)
