#!/usr/bin/env python3
"""The redial storm of bench/fleet.

Starts a stand-in, then AGENTS real plozcli agents in daemon mode under
PLOZ_DAEMON_TIME_SCALE=SCALE, waits until all are logged in, stops the
stand-in for OUTAGE protocol seconds, starts it again on the same ports and
waits until all are back. Every agent's "Establishing connection..." line
is one dial; the dials after the stand-in went down are counted per protocol
second and printed beside the fixed schedule (every agent at 1, 2, 4, 8, ...
seconds after the loss), with the largest count in one second.

  fleet_storm.py BUILD_DIR [AGENTS] [SCALE] [OUTAGE]
"""
import collections
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    build = sys.argv[1]
    agents = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    scale = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    outage = int(sys.argv[4]) if len(sys.argv) > 4 else 130
    if not (1 <= agents <= 1000 and 1 <= scale <= 1000 and 1 <= outage <= 10000):
        sys.exit("fleet_storm: AGENTS 1-1000, SCALE 1-1000, OUTAGE 1-10000")
    standin_bin = os.path.join(build, "ploz-standin")
    plozcli = os.path.join(build, "plozcli")
    tmp = tempfile.mkdtemp(prefix="fl-storm-")
    api_port, control_port = free_port(), free_port()
    procs = []
    standin = None

    def start_standin():
        env_file = os.path.join(tmp, "client.env")
        if os.path.exists(env_file):
            os.unlink(env_file)
        # The agents' silence limit is 300 protocol seconds, 300/SCALE real
        # ones: ping every second so that none drops on its own.
        p = subprocess.Popen(
            [standin_bin, "--state-dir", os.path.join(tmp, "state"), "--env-file", env_file,
             "--api-port", str(api_port), "--test-port", "0", "--control-port",
             str(control_port), "--ping-period", "1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(400):
            if os.path.exists(env_file):
                break
            time.sleep(0.05)
        else:
            p.kill()
            sys.exit("fleet_storm: the stand-in did not start")
        return p

    def logged_in():
        out = subprocess.run([standin_bin, "admin", "--state-dir", os.path.join(tmp, "state"),
                              "agents"], capture_output=True, text=True).stdout
        return out.count('"machine":')

    def wait_all(limit):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            pump(0.2)
            if logged_in() >= agents:
                return True
        return False

    sel = selectors.DefaultSelector()
    dials = collections.defaultdict(list)  # agent -> times of its dials
    partial = {}

    def pump(seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            for key, _ in sel.select(left):
                data = os.read(key.fd, 65536)
                now = time.monotonic()
                if not data:
                    sel.unregister(key.fd)
                    continue
                text = partial.get(key.fd, b"") + data
                *lines, partial[key.fd] = text.split(b"\n")
                for line in lines:
                    if b"Establishing connection..." in line:
                        dials[key.data].append(now)

    try:
        standin = start_standin()
        env = dict(os.environ)
        for line in open(os.path.join(tmp, "client.env")):
            k, _, v = line.strip().partition("=")
            env[k] = v
        env["PLOZ_DAEMON_TIME_SCALE"] = str(scale)
        creds = os.path.join(tmp, "creds.json")
        with open(creds, "w") as f:
            f.write('{"uname": "demo", "upassword": "demo"}\n')
        for i in range(agents):
            p = subprocess.Popen([plozcli, "daemonmode", creds, "storm-%d" % i, "-printlog"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, env=env)
            os.set_blocking(p.stdout.fileno(), False)
            sel.register(p.stdout.fileno(), selectors.EVENT_READ, i)
            procs.append(p)
        if not wait_all(60):
            sys.exit("fleet_storm: only %d of %d agents logged in" % (logged_in(), agents))
        print("storm: %d agents logged in, time scale %d" % (agents, scale))

        # The agents lose their connections while the stand-in stops, so the
        # count starts at the signal.
        lost = time.monotonic()
        standin.send_signal(signal.SIGTERM)
        # Read the agents while the stand-in shuts down: a dial is stamped
        # when its line is read, and lines left waiting would all be stamped
        # at once, as one wave.
        while standin.poll() is None:
            pump(0.01)
        pump(max(0.0, outage / scale - (time.monotonic() - lost)))
        standin = start_standin()
        back = time.monotonic()
        if not wait_all(max(60, 4 * outage / scale)):
            print("storm: only %d of %d agents came back" % (logged_in(), agents))
        all_back = time.monotonic()
        pump(0.5)
        print("storm: stand-in down %.1f protocol s; all %d back %.1f protocol s after it returned"
              % ((back - lost) * scale, agents, (all_back - back) * scale))

        measured = collections.Counter()
        first, last = {}, {}  # per protocol second: its earliest and latest dial
        for times in dials.values():
            for t in times:
                if t >= lost:
                    s = int((t - lost) * scale)
                    measured[s] += 1
                    first[s] = min(first.get(s, t), t)
                    last[s] = max(last.get(s, t), t)
        # The fixed schedule: every agent at 1, 2, 4, 8, ... s after the loss
        # while the server is down, then once more at the first step after
        # its return.
        fixed = collections.Counter()
        down = (back - lost) * scale
        t = 1
        while t < down:
            fixed[t] += agents
            t *= 2
        fixed[t] += agents
        print("storm: dials per protocol second after the loss")
        print("  second  measured  fixed schedule  spread of the measured dials (real ms)")
        for s in sorted(set(measured) | set(fixed)):
            spread = "%.0f" % ((last[s] - first[s]) * 1000) if s in first else "-"
            print("  %6d  %8d  %14d  %s" % (s, measured[s], fixed[s], spread))
        print("storm: most dials in one protocol second: measured %d, fixed schedule %d"
              % (max(measured.values(), default=0), max(fixed.values(), default=0)))
        # No agent waits less than half a protocol second between two dials,
        # so two of one agent closer than that were read late, not dialled
        # together: the count above is then the reader's, not the fleet's.
        late = sum(1 for times in dials.values()
                   for a, b in zip(times, times[1:]) if b - a < 0.5 / scale)
        print("storm: dials read too late to place (an agent's two within half a "
              "protocol second): %d" % late)
        exits = sum(1 for p in procs if p.poll() is not None)
        print("storm: agents that exited: %d" % exits)
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if standin and standin.poll() is None:
            standin.send_signal(signal.SIGTERM)
            standin.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
