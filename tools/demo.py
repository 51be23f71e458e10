#!/usr/bin/env python3
"""The local demo: a test cloud, six local VLESS servers standing for the service's locations, and the
service itself, all on loopback. The korvctl client then does what the desktop application does: install a
subscription key, connect, show the status with its route plan, list the devices and disconnect.

Usage: demo.py BUILD_DIR   (a built release tree: BUILD_DIR/src/korvante and BUILD_DIR/tools/korvctl)
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "localnet"))
import localnet  # noqa: E402

KEY = "7d3f9a2c-1b4e-4c8d-9a6f-2e5b8c1d0f3a"


def main():
    build = os.path.abspath(sys.argv[1])
    korvante = os.path.join(build, "src", "korvante")
    korvctl = os.path.join(build, "tools", "korvctl")
    work = tempfile.mkdtemp(prefix="korvante-demo-")
    data = os.path.join(work, "data")
    channel = os.path.join(work, "korvante.sock")
    certs = os.path.join(work, "certs")
    processes = []
    servers = {}
    check = None
    try:
        print("== local servers: six VLESS servers on 127.0.0.2-7 (Debian's v2ray) and a check server")
        check = localnet.CheckServer()
        servers = localnet.start_locations(KEY, work)
        # The shared server list carries a placeholder user; installing a key writes the key into each link.
        server_list = os.path.join(work, "servers.txt")
        with open(server_list, "w") as f:
            for server in servers.values():
                f.write(server.link.replace(KEY, "00000000-0000-4000-8000-000000000000") + "\n")

        print("== test cloud (HTTPS on localhost with its own test CA)")
        ready = os.path.join(work, "cloud.json")
        cloud = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "testcloud", "testcloud.py"),
                                  "--cert-dir", certs, "--servers-file", server_list, "--ready-file", ready,
                                  "--exit-on-stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        processes.append(cloud)
        while not os.path.exists(ready) or not open(ready).read().strip():
            time.sleep(0.05)
        cloud_info = json.loads(open(ready).read())
        print("   cloud at %s" % cloud_info["url"])

        print("== service (korvante service) on a temporary data directory")
        env = dict(os.environ,
                   KORVANTE_DATA_DIR=data,
                   KORVANTE_CHANNEL=channel,
                   KORVANTE_CORE=os.path.join(ROOT, "tools", "v2ray-shim"),
                   KORVANTE_CLOUD_URL=cloud_info["url"],
                   KORVANTE_SERVER_LIST_URL=cloud_info["url"] + "/servers.txt",
                   KORVANTE_CA_FILE=cloud_info["ca"],
                   KORVANTE_LOCATION_HOSTS=localnet.location_hosts_override(),
                   KORVANTE_CHECK_HOST=check.host,
                   KORVANTE_PROBE_OPEN_URL="http://%s/generate_204" % check.host,
                   KORVANTE_PROBE_ALLOWLIST_URL="http://%s/" % check.host)
        service = subprocess.Popen([korvante, "service"], env=env)
        processes.append(service)
        while not os.path.exists(channel):
            time.sleep(0.05)

        def ctl(method, params=None, show=True):
            args = [korvctl, "--channel", channel, method] + ([json.dumps(params)] if params is not None else [])
            if show:
                print("\n$ korvctl %s%s" % (method, " '%s'" % json.dumps(params) if params is not None else ""))
            result = subprocess.run(args, capture_output=True, text=True)
            if show:
                print((result.stdout or result.stderr).rstrip())
            return json.loads(result.stdout) if result.returncode == 0 and result.stdout.strip() else None

        ctl("setUUID", {"uuid": KEY, "fallback": False})
        view = ctl("settings", show=False) or {}
        print("\n   key %s, %s servers, list installed at %s" % (view.get("uuid"), view.get("serverCount"),
                                                             view.get("subUpdated")))
        ctl("connect")
        for _ in range(200):
            status = ctl("status", show=False) or {}
            if status.get("state") in ("connected", "error"):
                break
            time.sleep(0.05)
        ctl("status")
        # The heartbeat reports the connection to the cloud within five seconds.
        time.sleep(6)
        ctl("devices")
        ctl("disconnect")
        ctl("status")
        print("\n== service.log")
        with open(os.path.join(data, "service.log"), encoding="utf-8") as f:
            print(f.read().rstrip())
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
        for server in servers.values():
            server.stop()
        if check:
            check.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
