#!/usr/bin/env python3
"""Turns one h2load run into the RESULT line that bench/run.sh records.

    python3 bench/h2load_report.py H2LOAD_OUTPUT LOG_FILE

H2LOAD_OUTPUT is what h2load printed, LOG_FILE what it wrote with --log-file
(one line per request: start time in microseconds since the epoch, status,
microseconds until the end of the answer; status -1 for a request that ended
on an error). h2load prints only min/max/mean/sd of the request times, so the
percentiles come from the log.

Prints one of
    RESULT requests=N bytes=N duration_us=N connect=0 read=N write=0 status=N
           timeout=N p50_us=N p99_us=N max_us=N mean_us=N
    NOH2 <what was negotiated> the server did not agree to HTTP/2
    NORESULT <reason>          h2load gave no summary
and exits 0 in every case, so the caller reads the verdict from the line.
"""
import math
import re
import sys


def percentile(sorted_values, p):
    # Nearest rank, as wrk reports its percentiles.
    if not sorted_values:
        return 0
    k = math.ceil(p / 100.0 * len(sorted_values)) - 1
    return sorted_values[max(0, min(len(sorted_values) - 1, k))]


def duration_us(text):
    m = re.search(r"^finished in ([\d.]+)(us|ms|s)\b", text, re.M)
    if not m:
        return None
    return int(float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[m.group(2)])


def main():
    out_path, log_path = sys.argv[1], sys.argv[2]
    try:
        text = open(out_path, errors="replace").read()
    except OSError as e:
        print("NORESULT cannot read %s: %s" % (out_path, e))
        return
    # h2load names the protocol of its first connection; offered only h2
    # (--npn-list=h2), it names none when the server's ALPN does not pick h2.
    proto = re.search(r"^Application protocol: (\S+)", text, re.M)
    req = re.search(r"^requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                    r"(\d+) failed, (\d+) errored, (\d+) timeout", text, re.M)
    if not proto or proto.group(1) not in ("h2", "h2c"):
        print("NOH2 application protocol %s" % (proto.group(1) if proto else "none"))
        return
    codes = re.search(r"^status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text, re.M)
    traffic = re.search(r"^traffic: \S+ \((\d+)\) total", text, re.M)
    dur = duration_us(text)
    if not (req and codes and traffic and dur):
        tail = " ".join(text.strip().splitlines()[-2:])
        print("NORESULT no summary from h2load: " + tail[:200])
        return
    answered = int(codes.group(1)) + int(codes.group(2))
    if answered == 0:
        print("NORESULT no request succeeded: " + req.group(0))
        return

    times = []
    try:
        with open(log_path) as f:
            for line in f:
                parts = line.split("\t")
                if len(parts) >= 3 and parts[1] != "-1":
                    times.append(int(parts[2]))
    except OSError:
        pass
    times.sort()
    mean = sum(times) // len(times) if times else 0
    print("RESULT requests=%d bytes=%s duration_us=%d connect=0 read=%s write=0 status=%d timeout=%s "
          "p50_us=%d p99_us=%d max_us=%d mean_us=%d" % (
              answered, traffic.group(1), dur, req.group(6),
              int(codes.group(3)) + int(codes.group(4)), req.group(7),
              percentile(times, 50), percentile(times, 99), times[-1] if times else 0, mean))


if __name__ == "__main__":
    main()
