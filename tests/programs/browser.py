"""A headless Chromium driven through its DevTools pipe: a page opened from
its file as a reader's browser opens it, and what the browser made of it
(title, headings, text, each image's natural size and its count of distinct
colours, the addresses the page refers to)."""

import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import urllib.parse

# Run in the page once it has loaded. Reading an image's pixels from a file
# page needs --allow-file-access-from-files.
INSPECT = r"""JSON.stringify({
  title: document.title,
  h1: [...document.querySelectorAll('h1')].map(e => e.textContent),
  text: document.body.innerText,
  scripts: document.scripts.length,
  refs: [...document.querySelectorAll('[src],[href]')].map(e => e.getAttribute('src') || e.getAttribute('href')),
  classes: [...document.querySelectorAll('[class]')].map(e => [e.className, e.textContent]),
  images: [...document.images].map(im => {
    let colours = 0;
    if (im.naturalWidth > 0) {
      const c = document.createElement('canvas');
      c.width = im.naturalWidth;
      c.height = im.naturalHeight;
      const g = c.getContext('2d');
      g.drawImage(im, 0, 0);
      const d = g.getImageData(0, 0, c.width, c.height).data;
      const seen = new Set();
      for (let k = 0; k < d.length; k += 4) seen.add((d[k] << 16) | (d[k + 1] << 8) | d[k + 2]);
      colours = seen.size;
    }
    return {src: im.getAttribute('src'), alt: im.alt, width: im.naturalWidth, height: im.naturalHeight, colours};
  })
})"""


def executable():
    return shutil.which("chromium") or ("/usr/bin/chromium" if os.path.exists("/usr/bin/chromium") else None)


class Browser:
    """One browser for many pages; close() ends it."""

    def __init__(self, timeout=60):
        exe = executable()
        if exe is None:
            raise RuntimeError("chromium is not installed (Debian package chromium)")
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="suite-chromium-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # The DevTools pipe is the browser's descriptors 3 (it reads) and 4
        # (it writes); copies above them first, so that none is overwritten.
        high_r = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD, 100)
        high_w = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD, 100)

        def pipes():
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        self.proc = subprocess.Popen(
            [exe, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--remote-debugging-pipe",
             "--allow-file-access-from-files", "--user-data-dir=" + self.profile, "about:blank"],
            pass_fds=(3, 4), preexec_fn=pipes, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for fd in (to_browser_r, from_browser_w, high_r, high_w):
            os.close(fd)
        self.buffer = b""
        self.events = []
        self.next_id = 0

    def close(self):
        try:
            self.send("Browser.close")
            self.proc.wait(timeout=10)
        except Exception:  # pragma: no cover  (a browser that hangs is ended)
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)
        shutil.rmtree(self.profile, ignore_errors=True)

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.next_id

    def receive(self, wanted):
        """The first message for which wanted() holds, keeping the events
        that come before it."""
        end = time.monotonic() + self.timeout
        while True:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                message = json.loads(raw)
                if wanted(message):
                    return message
                if "method" in message:
                    self.events.append(message)
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("the browser did not answer in time")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if ready:
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise RuntimeError("the browser ended")
                self.buffer += chunk

    def call(self, method, params=None, session=None):
        ident = self.send(method, params, session)
        reply = self.receive(lambda m: m.get("id") == ident)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply["result"]

    def event(self, method, session):
        for k, e in enumerate(self.events):
            if e.get("method") == method and e.get("sessionId") == session:
                return self.events.pop(k)
        return self.receive(lambda m: m.get("method") == method and m.get("sessionId") == session)

    def inspect(self, path):
        """What the browser shows of the page at path (a dict, as INSPECT)."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        try:
            self.call("Page.enable", session=session)
            url = "file://" + urllib.parse.quote(os.path.abspath(path))
            self.call("Page.navigate", {"url": url}, session)
            self.event("Page.loadEventFired", session)
            result = self.call("Runtime.evaluate", {"expression": INSPECT, "returnByValue": True}, session)
            return json.loads(result["result"]["value"])
        finally:
            self.call("Target.closeTarget", {"targetId": target})
