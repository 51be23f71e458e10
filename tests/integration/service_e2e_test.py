#!/usr/bin/env python3
"""The service end to end with real engines on loopback.

Six VLESS servers (Debian's v2ray) stand for the six locations on 127.0.0.2-7, a local server answers the
connectivity checks, and the service runs its core through tools/v2ray-shim. Everything is driven through the
korvctl client, the way the desktop drives the service. Every process is started and stopped here.

Usage: service_e2e_test.py KORVANTE KORVCTL SHIM
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "localnet"))
import localnet  # noqa: E402

KORVANTE, KORVCTL, SHIM = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
KEY = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"
WATCHDOG_MS = 300


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid and fields[0] != "Z":
                found.append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(condition, timeout=30.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return None


@unittest.skipUnless(KORVANTE and shutil.which("v2ray"), "needs the built service and Debian's v2ray")
class ServiceEndToEnd(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvante-e2e-")
        self.data = os.path.join(self.dir, "data")
        os.makedirs(self.data)
        self.channel = os.path.join(self.dir, "korvante.sock")
        self.check = localnet.CheckServer()
        self.servers = localnet.start_locations(KEY, self.dir)
        self.service = None

    def tearDown(self):
        if self.service and self.service.poll() is None:
            self.service.terminate()
            try:
                self.service.wait(10)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()
        for server in self.servers.values():
            server.stop()
        self.check.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_service(self, **settings):
        document = {"uuid": KEY, "keys": [self.servers[name].link for name in localnet.LOCATIONS]}
        document.update(settings)
        with open(os.path.join(self.data, "settings.json"), "w") as f:
            json.dump(document, f)
        env = dict(os.environ,
                   KORVANTE_DATA_DIR=self.data,
                   KORVANTE_CHANNEL=self.channel,
                   KORVANTE_CORE=SHIM,
                   KORVANTE_LOCATION_HOSTS=localnet.location_hosts_override(),
                   KORVANTE_CHECK_HOST=self.check.host,
                   KORVANTE_PROBE_OPEN_URL="http://%s/generate_204" % self.check.host,
                   KORVANTE_PROBE_ALLOWLIST_URL="http://%s/" % self.check.host,
                   KORVANTE_WATCHDOG_MS=str(WATCHDOG_MS))
        self.service = subprocess.Popen([KORVANTE, "service"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(wait_until(lambda: os.path.exists(self.channel), 10), "the service did not start")

    def ctl(self, method, params=None):
        args = [KORVCTL, "--channel", self.channel, "--timeout", "30", method]
        if params is not None:
            args.append(json.dumps(params))
        result = subprocess.run(args, capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise AssertionError("korvctl %s: %s" % (method, result.stderr.strip()))
        return json.loads(result.stdout) if result.stdout.strip() else None

    def status(self):
        return self.ctl("status")

    def wait_status(self, predicate, timeout=30.0):
        found = wait_until(lambda: (lambda s: s if predicate(s) else None)(self.status()), timeout, 0.1)
        self.assertIsNotNone(found, "last status: %s" % self.status())
        return found

    def log_lines(self, text):
        try:
            with open(os.path.join(self.data, "service.log"), encoding="utf-8") as f:
                return [line for line in f if text in line]
        except OSError:
            return []

    def alive_json(self):
        try:
            with open(os.path.join(self.data, "alive.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def core_pid(self):
        pids = children_of(self.service.pid)
        return pids[0] if len(pids) == 1 else None

    def test_connect_recovers_and_disconnects(self):
        self.start_service()
        self.assertEqual(self.status()["state"], "disconnected")
        self.ctl("connect")
        status = self.wait_status(lambda s: s["state"] == "connected")
        plan = status["plan"]
        self.assertEqual((plan["main"], plan.get("pair"), plan["ai"]), ("NETHERLANDS_TLS", "UK", "UK"))
        self.assertGreater(status["connectedAt"], 0)

        # The verification finds every location of the mode working and remembers them.
        self.assertTrue(wait_until(lambda: (self.alive_json() or {}).get("NORMAL")))
        self.assertEqual(sorted(self.alive_json()["NORMAL"]), ["NETHERLANDS", "NETHERLANDS_TLS", "UK"])

        # UK stops answering: after two healthy cycles that agree, the plan drops the pair.
        self.servers["UK"].stop()
        status = self.wait_status(lambda s: s["state"] == "connected" and "pair" not in s.get("plan", {"pair": 1}))
        self.assertEqual(status["plan"]["ai"], "NETHERLANDS_TLS")
        self.assertTrue(self.log_lines("маршруты меняются"))
        self.assertNotIn("UK", self.alive_json()["NORMAL"])

        # The core dies on its own: the tunnel is dead, and the watchdog reconnects.
        core = wait_until(self.core_pid, 10)
        self.assertIsNotNone(core)
        os.kill(core, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: self.log_lines("туннель не отвечает"), 30))
        status = self.wait_status(lambda s: s["state"] == "connected")
        new_core = wait_until(self.core_pid, 10)
        self.assertNotIn(new_core, (None, core))

        # Every server goes away: with automatic reconnection on, the watchdog keeps restarting.
        restarts = len(self.log_lines("туннель не отвечает"))
        for server in self.servers.values():
            server.stop()
        self.assertTrue(wait_until(lambda: len(self.log_lines("туннель не отвечает")) > restarts, 30))

        self.ctl("disconnect")
        self.assertEqual(self.status()["state"], "disconnected")
        self.assertEqual(children_of(self.service.pid), [])

    def test_without_auto_reconnect_a_dead_tunnel_stays_connected(self):
        self.start_service(auto_reconnect=False)
        self.ctl("connect")
        self.wait_status(lambda s: s["state"] == "connected")
        for server in self.servers.values():
            server.stop()
        time.sleep(WATCHDOG_MS / 1000 * 8)
        self.assertEqual(self.status()["state"], "connected")
        self.assertEqual(self.log_lines("туннель не отвечает"), [])

    def test_killed_service_takes_the_core_along(self):
        self.start_service()
        self.ctl("connect")
        self.wait_status(lambda s: s["state"] == "connected")
        core = wait_until(self.core_pid, 10)
        self.assertIsNotNone(core)
        self.service.kill()
        self.service.wait()
        self.assertTrue(wait_until(lambda: not alive(core), 1.0), "the core outlived the service")

    def test_start_on_boot_connects_by_itself(self):
        self.start_service(start_on_boot=True)
        self.wait_status(lambda s: s["state"] == "connected")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
