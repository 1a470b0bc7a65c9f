#!/usr/bin/python3
"""Desktop tests of quelt-client: the real program on Xvfb with a private
session bus (run under dbus-run-session), the tray watcher of this folder and
dunst. Starts everything it needs and ends only what it started.

    harness.py <quelt-client> <screenshot folder> [case ...]
"""
import html
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CLIENT = os.path.abspath(sys.argv[1])
SHOTS = os.path.abspath(sys.argv[2])
ONLY = sys.argv[3:]
W, H = 480, 880
SCREEN_W, SCREEN_H = 1280, 1024

started = []  # (name, Popen) of everything this harness started
CTX = {}
CLOSER = None  # tests/desktop/close_window.c, built at start
failures = []


def log(*a):
    print(*a, flush=True)


def start(name, argv, **kw):
    p = subprocess.Popen(argv, **kw)
    started.append((name, p))
    return p


def stop(p, timeout=10):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def wait_for(what, fn, timeout=20.0, step=0.1):
    deadline = time.time() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def check(cond, msg):
    if not cond:
        raise AssertionError(msg)


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# --- the shared display, bus services and helpers -------------------------

def start_display():
    r, w = os.pipe()
    start("Xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24", "-nolisten", "tcp"],
          pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    num = b""
    while not num.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            raise RuntimeError("Xvfb did not start")
        num += c
    os.close(r)
    os.environ["DISPLAY"] = ":" + num.decode().strip()


def start_dunst(out):
    p = start("dunst", ["dunst", "-config", os.path.join(HERE, "dunstrc"), "-print"], stdout=out,
              stderr=subprocess.DEVNULL)
    wait_for("dunst", lambda: dbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameHasOwner", GLib.Variant("(s)", ("org.freedesktop.Notifications",)),
                                        "(b)")[0])
    return p


def start_watcher():
    p = start("watcher", ["/usr/bin/python3", os.path.join(HERE, "watcher.py")], stdout=subprocess.PIPE, text=True)
    check(p.stdout.readline().strip() == "ready", "the tray watcher did not start")
    items = []

    def read():
        for line in p.stdout:
            parts = line.split()
            if parts and parts[0] == "item":
                items.append((parts[1], parts[2]))

    threading.Thread(target=read, daemon=True).start()
    return items


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def dbus_call(name, path, iface, method, args, reply_type=None):
    v = bus().call_sync(name, path, iface, method, args, GLib.VariantType(reply_type) if reply_type else None,
                        Gio.DBusCallFlags.NONE, 5000, None)
    return v.unpack() if v else None


def dbus_prop(name, path, iface, prop):
    return dbus_call(name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (iface, prop)),
                     "(v)")[0]


def windows(visible_only=True):
    argv = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", "^Quelt Corvel$"]
    r = subprocess.run(argv, capture_output=True, text=True)
    return r.stdout.split()


def geometry(wid):
    r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True)
    g = dict(line.split("=", 1) for line in r.stdout.split() if "=" in line)
    if r.returncode != 0 or "X" not in g:
        return None
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def close_window(wid):
    """Closes the window as its close button does: the window manager is
    asked (_NET_CLOSE_WINDOW) and sends the window its delete message."""
    def managed():  # only a window the manager has taken can be closed through it
        return "_NET_FRAME_EXTENTS(CARDINAL)" in subprocess.run(
            ["xprop", "-id", wid, "_NET_FRAME_EXTENTS"], capture_output=True, text=True).stdout
    wait_for("the window manager to take the window", managed, 10)
    def closed():  # asked again every two seconds, as a user clicks again
        subprocess.run([CLOSER, wid], check=True)
        deadline = time.time() + 2
        while time.time() < deadline:
            if windows() == []:
                return True
            time.sleep(0.1)
        return False
    wait_for("the window to close", closed, 20, 0)


def shot(name):
    path = os.path.join(SHOTS, name + ".png")
    subprocess.run(["import", "-window", "root", path], check=True)
    log("  screenshot", path)


# --- one client in a private profile --------------------------------------

class Client:
    def __init__(self, profile=None, args=(), env=None):
        self.dir = profile or tempfile.mkdtemp(prefix="quelt-desktop-")
        for d in ("run", "state", "config", "home", "bin"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        os.chmod(os.path.join(self.dir, "run"), 0o700)
        self.opened = os.path.join(self.dir, "opened")
        with open(os.path.join(self.dir, "bin", "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\necho "$1" >> "{self.opened}"\n')
        os.chmod(os.path.join(self.dir, "bin", "xdg-open"), 0o755)
        self.debug_port = free_port()
        self.env = dict(os.environ)
        self.env.update({
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "run"),
            "XDG_STATE_HOME": os.path.join(self.dir, "state"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "HOME": os.path.join(self.dir, "home"),
            "PATH": os.path.join(self.dir, "bin") + ":" + os.environ["PATH"],
            "LANGUAGE": "", "LC_ALL": "", "LC_MESSAGES": "", "LANG": "C.UTF-8",
            "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu",
            "QTWEBENGINE_REMOTE_DEBUGGING": str(self.debug_port),
        })
        if os.geteuid() == 0:
            self.env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        self.env.update(env or {})
        self.args = list(args)
        self.log = os.path.join(self.dir, "stderr.log")
        self.proc = None
        self._url = None

    def path(self, *p):
        return os.path.join(self.dir, *p)

    def start(self):
        self.items_before = len(CTX["items"])
        self.proc = start("quelt-client", [CLIENT] + self.args, env=self.env, stdout=subprocess.DEVNULL,
                          stderr=open(self.log, "w"), start_new_session=True)
        return self

    def run(self, *args, timeout=30):
        return subprocess.run([CLIENT] + list(args), env=self.env, capture_output=True, text=True, timeout=timeout)

    def stderr(self):
        with open(self.log) as f:
            return f.read()

    def window(self, visible=True, what="the main window"):
        # The toolkit may replace the native window once the web view's
        # surface exists: wait for one that stays.
        last = [None]

        def stable():
            ids = windows(visible)
            same = bool(ids) and ids == last[0] and geometry(ids[0])
            last[0] = ids
            return ids[0] if same else None
        try:
            return wait_for(what, stable, 30, 0.3)
        except AssertionError as e:
            states = {w: subprocess.run(["xprop", "-id", w, "WM_STATE", "_NET_WM_STATE", "_NET_WM_DESKTOP"],
                                        capture_output=True, text=True).stdout for w in windows(False)}
            procs = subprocess.run(["ps", "-o", "pid,stat,wchan:24,cmd", "-g", str(self.proc.pid)], capture_output=True,
                                   text=True).stdout
            raise AssertionError(f"{e}; windows {states}, visible {windows()}; processes:\n{procs}client log:\n"
                                 + self.stderr()[-2000:])

    def url(self):
        if not self._url:
            def page():
                try:
                    pages = json.load(urllib.request.urlopen(f"http://127.0.0.1:{self.debug_port}/json/list", timeout=2))
                except OSError:
                    return None
                return next((p["url"] for p in pages if p.get("type") == "page" and "token=" in p["url"]), None)
            self._url = wait_for("the page", page, 30)
        return self._url

    def api(self, method, route, body=None):
        base = self.url().split("/?")[0]
        token = self.url().split("token=")[1]
        req = urllib.request.Request(base + route, method=method, data=None if body is None else body.encode(),
                                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def eval(self, expression):
        r = subprocess.run(["node", os.path.join(HERE, "cdp.mjs"), str(self.debug_port), expression],
                           capture_output=True, text=True, timeout=30, cwd=ROOT)
        check(r.returncode == 0, "page script failed: " + r.stderr)
        return json.loads(r.stdout)

    def wait_loaded(self):
        wait_for("the hub", lambda: self.eval("document.readyState === 'complete' && !!document.body.dataset.view"), 30)

    def quit(self):
        r = self.run("quit")
        check(r.returncode == 0, "quit failed: " + r.stderr)
        self.proc.wait(20)

    def end(self):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        wait_for("the window to go", lambda: windows() == [], 10)

    def group_alive(self):
        try:
            os.killpg(self.proc.pid, 0)
            return True
        except ProcessLookupError:
            return False


def saved_pos(c):
    try:
        with open(c.path("state", "Quelt", "Client", "window.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


# --- cases ------------------------------------------------------------------

def case_placement(ctx):
    """First start bottom-right; a move is saved; the next start comes back
    there; a place off every screen and a broken file fall back."""
    c = Client().start()
    try:
        wid = c.window()
        x, y, w, h = wait_for("placement", lambda: (lambda g: g if g and g[:2] != (0, 0) else None)(geometry(wid)))
        check((x, y, w, h) == (SCREEN_W - W - 24, SCREEN_H - H - 24, W, H), f"first start at {(x, y, w, h)}")
        check(saved_pos(c) in (None, {"x": x, "y": y}), f"saved {saved_pos(c)}")
        subprocess.run(["xdotool", "windowmove", wid, "100", "60"], check=True)
        wait_for("the new place saved", lambda: saved_pos(c) == {"x": 100, "y": 60}, 5)
        c.quit()
        wait_for("the engine's processes to end with the client", lambda: not c.group_alive(), 10)
    finally:
        c.end()
    c2 = Client(profile=c.dir).start()
    try:
        x, y, _, _ = geometry(c2.window())
        check((x, y) == (100, 60), f"second start at {(x, y)}")
    finally:
        c2.end()
    for content in ('{"x":5000,"y":100}', '{"x":', '{"x":-32000,"y":-32000}'):
        with open(c.path("state", "Quelt", "Client", "window.json"), "w") as f:
            f.write(content)
        c3 = Client(profile=c.dir).start()
        try:
            x, y, _, _ = geometry(c3.window())
            check((x, y) == (SCREEN_W - W - 24, SCREEN_H - H - 24), f"{content} gave {(x, y)}")
        finally:
            c3.end()


def tray_item(ctx, c):
    return wait_for("a tray item", lambda: ctx["items"][c.items_before:], 20)[-1]


def menu_items(name, menu):
    layout = dbus_call(name, menu, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                       "(u(ia{sv}av))")
    out = {}
    for child in layout[1][2]:
        cid, props, _ = child
        if "label" in props:
            out[props["label"].replace("&", "")] = cid
    return out


def click_menu(name, menu, cid):
    dbus_call(name, menu, "com.canonical.dbusmenu", "Event",
              GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("i", 0), int(time.time()))))


def case_tray(ctx):
    """Autostart starts hidden in the tray; the item's tip and menu; a click on
    the icon shows the window; Open shows it; Exit ends the client. In Italian
    the menu reads Apri/Esci."""
    for lang, labels in (("C.UTF-8", ("Open", "Exit")), ("it_IT.UTF-8", ("Apri", "Esci"))):
        c = Client(args=["--autostart"], env={"LANG": lang}).start()
        try:
            name, path = tray_item(ctx, c)
            c.url()
            check(windows() == [], "the window shows at autostart")
            tip = dbus_prop(name, path, "org.kde.StatusNotifierItem", "ToolTip")
            check(tip[2] == "Quelt Corvel", f"tip {tip}")
            menu = dbus_prop(name, path, "org.kde.StatusNotifierItem", "Menu")
            items = menu_items(name, menu)
            check(set(items) == set(labels), f"menu {items}")
            if lang == "C.UTF-8":
                dbus_call(name, path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)))
                c.window()
                status, body = c.api("GET", "/api/status")
                check(body.get("windowVisible") is True, f"status {body}")
                # Closing hides while the icon exists; Open brings it back.
                close_window(c.window())
            click_menu(name, menu, items[labels[0]])
            c.window()
            click_menu(name, menu, items[labels[1]])
            check(c.proc.wait(15) == 0, "Exit did not end the client")
        finally:
            c.end()


def case_raise(ctx):
    """/api/window/show raises a hidden window; a second start shows it and
    leaves; quit ends the client."""
    c = Client(args=["--autostart"]).start()
    try:
        tray_item(ctx, c)
        c.url()
        check(windows() == [], "visible at autostart")
        status, body = c.api("POST", "/api/window/show", "")
        check(status == 202 and body == {"raised": True}, f"window/show {status} {body}")
        close_window(c.window())
        check(c.proc.poll() is None, "closing ended the client although the icon exists")
        second = c.run()
        check(second.returncode == 0, "second start: " + second.stderr)
        c.window(what="the window raised by a second start")
        check(c.proc.poll() is None, "the first client ended")
        c.quit()
        check(c.proc.returncode == 0, "quit status")
        check(not os.path.exists(c.path("run", "quelt-client", "open.html")), "a forwarding page was written")
    finally:
        c.end()


def dunst_entries(ctx):
    with open(ctx["dunst_out"]) as f:
        text = f.read()
    entries, cur = [], {}
    for line in text.splitlines():
        line = line.strip()
        if ":" not in line:
            continue
        k, v = line.split(":", 1)
        k, v = k.strip(), v.strip().strip("'")
        if k == "appname" and cur:
            entries.append(cur)
            cur = {}
        cur[k] = v
    if cur:
        entries.append(cur)
    return entries


# Records the window targets that the page's own status polls receive.
WATCH_OPENS = """(() => {
  window.opens = [];
  if (window.fetchWatched) return 1;
  window.fetchWatched = true;
  const plain = window.fetch;
  window.fetch = async (...args) => {
    const r = await plain(...args);
    if (String(args[0]).includes('/api/status')) {
      r.clone().json().then((j) => { if (j && j.open) window.opens.push(j.open); }, () => {});
    }
    return r;
  };
  return 1;
})()"""


def case_notify(ctx):
    """/api/notify reaches the daemon with its texts cut at character
    boundaries; its default action opens the window and hands the target to
    /api/status once; a click on a later one without a target navigates
    nowhere, and each keeps its own target."""
    c = Client(args=["--autostart"]).start()
    try:
        tray_item(ctx, c)
        before = len(dunst_entries(ctx))
        title = "T" * 62 + "😀" + "tail"
        body = "Marco: <b>ciao</b> & “benvenuto” a<b " + "é" * 20 + "x" * 400
        status, reply = c.api("POST", "/api/notify", json.dumps(
            {"title": title, "body": body, "target": {"view": "chat", "id": "!room:corvel", "at": "$ev1"}}))
        check(status == 202 and reply == {"shown": True}, f"notify {status} {reply}")
        e = wait_for("the notification", lambda: (dunst_entries(ctx)[before:] or [None])[0], 10)
        check(e.get("summary") == "T" * 62, f"summary {e.get('summary')!r}")
        # The service gets the text as markup with the user's text escaped,
        # so it shows as written.
        shown = html.unescape(e.get("body", ""))
        check(e.get("body", "").startswith("Marco: &lt;b&gt;ciao&lt;/b&gt; &amp; “benvenuto” a&lt;b "),
              f"body {e.get('body')!r}")
        check(shown.endswith("x") and len(shown) == 255, f"body length {len(shown)}")
        check(e.get("appname") == "Quelt Corvel", f"appname {e.get('appname')}")
        time.sleep(0.5)
        shot("notification")
        # The page polls /api/status too: count the targets it and we get.
        c.wait_loaded()
        c.eval(WATCH_OPENS)
        subprocess.run(["dunstctl", "action", "0"], check=True)
        c.window()
        want = {"view": "chat", "id": "!room:corvel", "at": "$ev1"}
        opens = []

        def delivered():
            _, st = c.api("GET", "/api/status")
            if st.get("open"):
                opens.append(st["open"])
            return opens + c.eval("window.opens")
        got = wait_for("the target", delivered, 10)
        time.sleep(2.5)
        got = delivered()
        check(got == [want], f"targets delivered: {got}")
        subprocess.run(["dunstctl", "close-all"], check=True)
        # One with a target, then one without: a click on the second opens
        # nothing; the other way round the click opens the target, so each
        # notification keeps its own. dunst shows the older one at the top.
        def pair(first, second):
            subprocess.run(["dunstctl", "close-all"], check=True)
            for n in (first, second):
                c.api("POST", "/api/notify", json.dumps(n))
            wait_for("both shown", lambda: subprocess.run(["dunstctl", "count", "displayed"], capture_output=True,
                                                          text=True).stdout.strip() == "2", 10)
            subprocess.run(["dunstctl", "close"], check=True)  # the older one
            c.eval(WATCH_OPENS)
            opens.clear()
            subprocess.run(["dunstctl", "action", "0"], check=True)
            time.sleep(2.5)
            return delivered()

        plain = {"title": "plain", "body": "no target"}
        got = pair({"title": "a", "body": "b", "target": {"view": "calendar", "id": "e1"}}, plain)
        check(got == [], f"targets after a click on the plain one: {got}")
        got = pair(plain, {"title": "a", "body": "b", "target": {"view": "calendar", "id": "e2"}})
        check(got == [{"view": "calendar", "id": "e2"}], f"targets after a click on the later one: {got}")
        subprocess.run(["dunstctl", "close-all"], check=True)
    finally:
        c.end()


class Recorder(http.server.BaseHTTPRequestHandler):
    hits = []

    def do_GET(self):
        Recorder.hits.append(self.path)
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(b"elsewhere")

    def log_message(self, *a):
        pass


def case_origin(ctx):
    """A link, window.open and a script setting location to another origin are
    refused; the other server is reachable from the page (control)."""
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    other = f"http://127.0.0.1:{srv.server_address[1]}"
    c = Client().start()
    try:
        c.window()
        c.wait_loaded()
        origin = c.url().split("/?")[0]
        for how, script in (
                ("link", f"(() => {{ const a = document.createElement('a'); a.href = '{other}/link'; "
                         f"document.body.append(a); a.click(); return 1; }})()"),
                ("blank link", f"(() => {{ const a = document.createElement('a'); a.href = '{other}/blank'; "
                               f"a.target = '_blank'; document.body.append(a); a.click(); return 1; }})()"),
                ("window.open", f"(window.open('{other}/open'), 1)"),
                ("location", f"(setTimeout(() => {{ location.href = '{other}/location'; }}, 0), 1)"),
                ("file", "(setTimeout(() => { location.href = 'file:///etc/hostname'; }, 0), 1)")):
            c.eval(script)
            time.sleep(1.0)
            check(Recorder.hits == [], f"{how}: the other origin was reached {Recorder.hits}")
            href = c.eval("location.href")
            check(href.startswith(origin + "/"), f"{how}: the page left its origin: {href}")
        # The same link and script within the origin do navigate (the control
        # of the refusals): a fresh load of the page drops the marker.
        for how, script in (
                ("link", "(() => { window.marker = 1; const a = document.createElement('a'); "
                         "a.href = location.href.split('#')[0].replace('?', '?again=1&'); document.body.append(a); "
                         "a.click(); return 1; })()"),
                ("location", "(window.marker = 1, setTimeout(() => { location.href = "
                             "location.href.split('#')[0].replace('?', '?again=2&'); }, 0), 1)")):
            c.eval(script)
            wait_for(how + " within the origin", lambda: c.eval("window.marker === undefined && "
                                                               "document.readyState === 'complete'"), 10)
    finally:
        c.end()
        srv.shutdown()


def case_screenshots(ctx):
    """The window in both themes, for review."""
    c = Client().start()
    try:
        c.window()
        c.wait_loaded()
        time.sleep(1.5)
        for theme in ("dark", "light"):
            c.eval(f"(document.documentElement.dataset.theme = '{theme}', 1)")
            time.sleep(0.8)
            shot("window-" + theme)
    finally:
        c.end()


def case_no_display(ctx):
    """A display that cannot be reached: the browser path through the private
    page, no abort, and the API keeps serving."""
    c = Client(env={"DISPLAY": ":97"}).start()
    try:
        wait_for("the browser path", lambda: "no display; opening in the default browser" in c.stderr(), 20)
        page = c.path("run", "quelt-client", "open.html")
        opened = wait_for("the browser", lambda: os.path.exists(c.opened) and open(c.opened).read(), 10)
        check(opened == page + "\n", f"opened {opened!r}")
        check(c.proc.poll() is None, "the client ended")
        c.quit()
        check(not os.path.exists(page), "the page outlived the client")
    finally:
        c.end()


def case_no_services(ctx):
    """No tray host and no notification daemon (a bus of its own): the window
    still works, each is logged once, notifications answer failed, closing the
    window ends the client."""
    empty = tempfile.mkdtemp(prefix="quelt-nodata-")
    c = Client(env={"XDG_DATA_DIRS": empty})
    c.proc = start("quelt-client", ["dbus-run-session", "--config-file=" + os.path.join(HERE, "session.conf"), "--", CLIENT], env=c.env, stdout=subprocess.DEVNULL,
                   stderr=open(c.log, "w"), start_new_session=True)
    try:
        wid = c.window()
        status, reply = c.api("POST", "/api/notify", json.dumps({"title": "x", "body": "y"}))
        check(status == 202 and reply == {"shown": False, "reason": "failed"}, f"notify {status} {reply}")
        c.api("POST", "/api/notify", json.dumps({"title": "x", "body": "y"}))
        err = c.stderr()
        check(err.count("tray: no tray host") == 1, "tray host log:\n" + err)
        check(err.count("notify: ") == 1, "notification log:\n" + err)
        status, _ = c.api("POST", "/api/window/show", "")
        check(status == 202, "window/show")
        close_window(wid)
        check(c.proc.wait(15) == 0, "closing the window did not end the client")
    finally:
        c.end()
        shutil.rmtree(empty, ignore_errors=True)


# Cases that need a window manager (closing the window), under one openbox,
# then the cases on the bare display (exact placement without frames).
WM_CASES = [case_tray, case_raise, case_no_services]
CASES = [case_placement, case_notify, case_origin, case_screenshots, case_no_display]


def build_closer():
    global CLOSER
    CLOSER = os.path.join(tempfile.mkdtemp(prefix="quelt-desktop-tools-"), "close_window")
    subprocess.run(["cc", "-O1", "-o", CLOSER, os.path.join(HERE, "close_window.c"), "-lxcb"], check=True)


def main():
    os.makedirs(SHOTS, exist_ok=True)
    build_closer()
    start_display()
    dunst_out = os.path.join(SHOTS, "dunst.log")
    start_dunst(open(dunst_out, "w"))
    ctx = CTX
    ctx.update({"items": start_watcher(), "dunst_out": dunst_out})
    try:
        wm = None
        for case in ["openbox"] + WM_CASES + ["no openbox"] + CASES:
            if case == "openbox":
                if not ONLY or any(c.__name__[5:] in ONLY for c in WM_CASES):
                    wm = start("openbox", ["openbox", "--sm-disable"], stderr=subprocess.DEVNULL)
                    wait_for("openbox", lambda: "window id" in subprocess.run(
                        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout, 20)
                    time.sleep(0.5)
                continue
            if case == "no openbox":
                if wm:
                    stop(wm)
                continue
            name = case.__name__[5:]
            if ONLY and name not in ONLY:
                continue
            t = time.time()
            try:
                case(ctx)
                log(f"ok   {name} ({time.time() - t:.1f}s)")
            except Exception as e:  # one case's failure does not stop the others
                failures.append(name)
                log(f"FAIL {name}: {e}")
    finally:
        for _, p in reversed(started):
            stop(p)
    log(f"desktop: {len(failures)} failed" + (": " + ", ".join(failures) if failures else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
