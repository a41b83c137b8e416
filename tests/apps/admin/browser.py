#!/usr/bin/python3
"""Drives headless Chromium over its DevTools pipe (--remote-debugging-pipe:
commands on fd 3, events and results on fd 4, each message ending in NUL).

    browser.py URL STEP...

Opens URL in a fresh page, then for each STEP, a JavaScript expression,
evaluates it in the page again and again (every 50 ms, across navigations)
until it gives a non-empty string, and prints that string on a line of its
own. Exit status 77 when Chromium cannot start here; 1 when a step gave
nothing within 20 s (its last error on standard error). BROWSER_ARGS in the
environment: more of Chromium's switches."""
import json
import os
import select
import subprocess
import sys
import tempfile
import time

STEP_TIMEOUT_S = 20


class Pipe:
    def __init__(self, write_fd, read_fd):
        self.w, self.r = write_fd, read_fd
        self.buf = b""
        self.next_id = 0

    def send(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.w, json.dumps(msg).encode() + b"\0")
        return self.next_id

    def call(self, method, params=None, session=None, deadline=None):
        want = self.send(method, params, session)
        deadline = deadline or time.monotonic() + STEP_TIMEOUT_S
        while True:
            while b"\0" not in self.buf:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.r], [], [], left)[0]:
                    raise TimeoutError(method)
                chunk = os.read(self.r, 65536)
                if not chunk:
                    raise EOFError("chromium went away")
                self.buf += chunk
            raw, self.buf = self.buf.split(b"\0", 1)
            msg = json.loads(raw)
            if msg.get("id") == want:
                if "error" in msg:
                    raise RuntimeError(msg["error"].get("message", "error"))
                return msg.get("result", {})


def main():
    url, steps = sys.argv[1], sys.argv[2:]
    to_chrome_r, to_chrome_w = os.pipe()
    from_chrome_r, from_chrome_w = os.pipe()

    def child_fds():
        # Through fresh copies: either end may already be 3 or 4.
        a, b = os.dup(to_chrome_r), os.dup(from_chrome_w)
        os.dup2(a, 3)
        os.dup2(b, 4)

    profile = tempfile.TemporaryDirectory()
    try:
        proc = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-pipe", "--user-data-dir=" + profile.name]
            # BROWSER_ARGS: more of Chromium's switches, blank-separated.
            + os.environ.get("BROWSER_ARGS", "").split() + ["about:blank"],
            # The pipes are not inherited (close-on-exec); only their
            # copies on 3 and 4 reach Chromium.
            preexec_fn=child_fds, close_fds=False,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        sys.exit(77)
    os.close(to_chrome_r)
    os.close(from_chrome_w)
    pipe = Pipe(to_chrome_w, from_chrome_r)
    status = 0
    try:
        try:
            target = pipe.call("Target.createTarget", {"url": url})["targetId"]
            session = pipe.call("Target.attachToTarget",
                                {"targetId": target, "flatten": True})["sessionId"]
        except (TimeoutError, EOFError, RuntimeError) as e:
            print("chromium cannot start here: %s" % e, file=sys.stderr)
            sys.exit(77)
        for step in steps:
            deadline = time.monotonic() + STEP_TIMEOUT_S
            last = ""
            while True:
                try:
                    r = pipe.call("Runtime.evaluate",
                                  {"expression": step, "returnByValue": True},
                                  session, deadline)
                    value = r.get("result", {}).get("value")
                    if isinstance(value, str) and value:
                        print(value, flush=True)
                        break
                    last = r.get("exceptionDetails", {}).get("text", repr(value))
                except RuntimeError as e:  # the page is between two documents
                    last = str(e)
                except TimeoutError:
                    pass
                if time.monotonic() > deadline:
                    print("step gave nothing: %s (%s)" % (step, last), file=sys.stderr)
                    status = 1
                    break
                time.sleep(0.05)
            if status:
                break
    finally:
        try:
            pipe.send("Browser.close")
        except OSError:  # it has gone already
            pass
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        profile.cleanup()
    sys.exit(status)


if __name__ == "__main__":
    main()
