#!/usr/bin/env python3
"""What the bottleneck carried, for bench/accuracy.

  line_count.py poll LINK OUT       (run in the data sender's namespace)
      Every 50 ms until killed, one line to OUT: the time (seconds since
      1970, the middle of the read), the bytes and packets the tbf on LINK
      has passed, the packets it dropped, and the namespace's TCP segments
      retransmitted. Every
      second besides, "rtt MIN MAX": the least and the largest round trip
      (ms) that the namespace's connections with data in flight have seen
      (ss's minrtt), the path's own delay without the queue.

  line_count.py stamp OUT           (a filter on the client's stdout)
      Copies its input to OUT and writes OUT.at: the time each of the
      client's rate samples reached the terminal (each rewrite of the
      progress line but the two that clear it at the end).

  line_count.py goodput POLL AT FIRST HEADER MSS SHIFT
      The payload the line carried over the later half of the client's
      samples, in 10^6 bits/s: from the middle sample (from 0; never before
      FIRST, the last sample the client leaves unrecorded) to the last,
      the span the client's figure covers. The tbf's bytes less HEADER
      bytes for each packet, less MSS bytes for each segment sent again
      that the tbf had passed before (retransmissions less the tbf's own
      drops: those were lost after it, on the path, and crossed it twice),
      interpolated at the samples' instants less SHIFT ms: the client
      counts a download's bytes half a round trip after the tbf passed
      them, an upload's (acknowledged) a whole one after. Prints it, the
      seconds it covers, and the round trips seen.
"""
import os
import re
import subprocess
import sys
import time


def tbf_counts(link):
    text = subprocess.run(["tc", "-s", "qdisc", "show", "dev", link], capture_output=True,
                          text=True).stdout
    seen = False
    for line in text.splitlines():
        if line.startswith("qdisc tbf"):
            seen = True
        m = re.search(r"Sent (\d+) bytes (\d+) pkt \(dropped (\d+)", line)
        if seen and m:
            return int(m.group(1)), int(m.group(2)), int(m.group(3))
    return 0, 0, 0


def retransmitted():
    rows = [l.split() for l in open("/proc/net/snmp") if l.startswith("Tcp:")]
    return int(rows[1][rows[0].index("RetransSegs")])


def round_trips():
    text = subprocess.run(["ss", "-tinH", "state", "established"], capture_output=True,
                          text=True).stdout
    found = [float(m) for m in re.findall(r"minrtt:([0-9.]+)", text)]
    return (min(found), max(found)) if found else None


def poll(link, out):
    with open(out, "w") as f:
        last_rtt = 0.0
        while True:
            t0 = time.time()
            nbytes, pkts, drops = tbf_counts(link)
            re_segs = retransmitted()
            t1 = time.time()
            f.write("%.6f %d %d %d %d\n" % ((t0 + t1) / 2, nbytes, pkts, drops, re_segs))
            if t1 - last_rtt >= 1:
                last_rtt = t1
                rtt = round_trips()
                if rtt:
                    f.write("rtt %.1f %.1f\n" % rtt)
            f.flush()
            time.sleep(max(0.0, 0.05 - (time.time() - t0)))


def stamp(out):
    at = []
    with open(out, "wb") as f:
        pending = b""
        while True:
            chunk = os.read(0, 65536)
            if not chunk:
                break
            now = time.time()
            f.write(chunk)
            # Each rewrite starts with a carriage return; a sample's rewrite
            # is the label and its dots, or the label and " ( RATE )".
            pending += chunk
            parts = pending.split(b"\r")
            pending = parts[-1]
            for p in parts[1:]:
                if re.match(rb"(Download|Upload) Testing", p):
                    at.append(now)
    # The last two rewrites clear the line; they are not samples.
    with open(out + ".at", "w") as f:
        for t in at[:-2]:
            f.write("%.6f\n" % t)


def interpolate(rows, t, col):
    for a, b in zip(rows, rows[1:]):
        if a[0] <= t <= b[0]:
            w = (t - a[0]) / (b[0] - a[0]) if b[0] > a[0] else 0
            return a[col] + w * (b[col] - a[col])
    return None


def goodput(poll_file, at_file, first, header, mss, shift):
    rows, rtts = [], []
    for line in open(poll_file):
        f = line.split()
        if f and f[0] == "rtt":
            rtts.append((float(f[1]), float(f[2])))
        elif len(f) == 5:
            rows.append(tuple(float(x) for x in f))
    at = [float(l) for l in open(at_file) if l.strip()]
    rtt = "%.0f-%.0f" % (min(r[0] for r in rtts), max(r[1] for r in rtts)) if rtts else "-"
    base = max((len(at) - 1) // 2, first)
    if base >= len(at) - 1:
        print("nan 0 %s" % rtt)
        return
    t0, t1 = at[base] - shift, at[-1] - shift
    v0 = [interpolate(rows, t0, c) for c in (1, 2, 3, 4)]
    v1 = [interpolate(rows, t1, c) for c in (1, 2, 3, 4)]
    if None in v0 or None in v1:
        print("nan 0 %s" % rtt)
        return
    d = [b - a for a, b in zip(v0, v1)]
    payload = d[0] - d[1] * header - max(0.0, d[3] - d[2]) * mss
    print("%.4f %.2f %s" % (payload * 8 / (t1 - t0) / 1e6, t1 - t0, rtt))


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "poll":
        poll(sys.argv[2], sys.argv[3])
    elif mode == "stamp":
        stamp(sys.argv[2])
    elif mode == "goodput":
        goodput(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]),
                float(sys.argv[7]) / 1000)
