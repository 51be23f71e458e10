#!/usr/bin/env python3
"""Connect overhead: how much the service adds to starting the proxy engine.

Side by side, in one run and for the same document, this measures
  * service: the time from sending "connect" on the command channel to the status "connected";
  * bare: the time from starting the same core (tools/v2ray-shim) with that document on its standard input
    until every check inbound accepts a connection (the service's own readiness rule).
It alternates the two for N repetitions (20 by default) and prints the medians and their ratio.

Usage: connect_overhead.py KORVANTE_BINARY [REPETITIONS]
Needs Debian's v2ray (scripts/setup.sh installs it). Everything runs on loopback.
"""

import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "localnet"))
import localnet  # noqa: E402

SHIM = os.path.join(ROOT, "tools", "v2ray-shim")
KEY = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"


def call(channel, method):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(channel)
        s.sendall((json.dumps({"method": method}) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    answer = json.loads(data)
    if not answer["ok"]:
        raise RuntimeError(answer.get("error"))
    return answer.get("data")


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def main():
    korvante = os.path.abspath(sys.argv[1])
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    work = tempfile.mkdtemp(prefix="korvante-bench-")
    data = os.path.join(work, "data")
    os.makedirs(data)
    channel = os.path.join(work, "korvante.sock")
    recorded = os.path.join(work, "document.json")
    # A core that records the document it is given, then runs the shim with it.
    recorder = os.path.join(work, "recording-core")
    with open(recorder, "w") as f:
        f.write("#!/bin/sh\ntee %s | exec %s \"$@\"\n" % (recorded, SHIM))
    os.chmod(recorder, 0o755)

    check = localnet.CheckServer()
    servers = localnet.start_locations(KEY, work)
    with open(os.path.join(data, "settings.json"), "w") as f:
        json.dump({"uuid": KEY, "keys": [servers[n].link for n in localnet.LOCATIONS]}, f)
    env = dict(os.environ, KORVANTE_DATA_DIR=data, KORVANTE_CHANNEL=channel, KORVANTE_CORE=recorder,
               KORVANTE_LOCATION_HOSTS=localnet.location_hosts_override(), KORVANTE_CHECK_HOST=check.host)
    service = subprocess.Popen([korvante, "service"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(channel):
            time.sleep(0.01)
        # One connect to record the document and to let the verification settle the cache.
        call(channel, "connect")
        while call(channel, "status")["state"] != "connected":
            time.sleep(0.005)
        time.sleep(2)
        call(channel, "disconnect")
        with open(recorded) as f:
            document = f.read()
        ports = [inbound["port"] for inbound in json.loads(document)["inbounds"]
                 if str(inbound.get("tag", "")).startswith("check-")]

        service_times, bare_times = [], []
        for _ in range(repetitions):
            started = time.perf_counter()
            call(channel, "connect")
            while call(channel, "status")["state"] != "connected":
                time.sleep(0.001)
            service_times.append(time.perf_counter() - started)
            call(channel, "disconnect")

            started = time.perf_counter()
            core = subprocess.Popen([SHIM, "run", "-c", "stdin:"], stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            core.stdin.write(document.encode())
            core.stdin.close()
            while not all(accepts(port) for port in ports):
                time.sleep(0.001)
            bare_times.append(time.perf_counter() - started)
            core.terminate()
            core.wait()

        service_ms = statistics.median(service_times) * 1000
        bare_ms = statistics.median(bare_times) * 1000
        print("repetitions: %d" % repetitions)
        print("service connect -> connected: median %.1f ms (min %.1f, max %.1f)"
              % (service_ms, min(service_times) * 1000, max(service_times) * 1000))
        print("bare core start -> ready:     median %.1f ms (min %.1f, max %.1f)"
              % (bare_ms, min(bare_times) * 1000, max(bare_times) * 1000))
        print("ratio: %.3f (goal <= 1.10)" % (service_ms / bare_ms))
    finally:
        service.terminate()
        service.wait()
        for server in servers.values():
            server.stop()
        check.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
