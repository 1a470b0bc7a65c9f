#!/usr/bin/python3
"""Desktop tests of the sticky notes: the real program's note windows on Xvfb
under openbox, in a private session bus with its own keyring, against the
development appliance. Uses the desktop harness's helpers; starts everything
it needs and ends only what it started.

    sticky_harness.py <quelt-client> <corvel-sim> <screenshot folder> [case ...]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.abspath(sys.argv[2])
# The desktop harness reads its own arguments: the client and the shot folder.
sys.argv = [sys.argv[0], sys.argv[1]] + sys.argv[3:]
sys.path.insert(0, HERE)
import harness as H  # noqa: E402
from harness import check, log, start, wait_for, windows, geometry  # noqa: E402

ROOT = H.ROOT
APPLIANCE = {}


def start_keyring():
    d = tempfile.mkdtemp(prefix="quelt-sticky-keyring-")
    env = dict(os.environ, HOME=d, XDG_DATA_HOME=os.path.join(d, "data"), XDG_RUNTIME_DIR=d)
    p = start("gnome-keyring-daemon", ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
              env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.stdin.write(b"quelt-test-keyring")
    p.stdin.close()
    wait_for("the keyring", lambda: H.dbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "NameHasOwner", H.GLib.Variant("(s)", ("org.freedesktop.secrets",)),
                                                "(b)")[0])


def start_appliance():
    out = tempfile.NamedTemporaryFile(prefix="quelt-sticky-sim-", suffix=".out", delete=False).name
    start("corvel-sim", [SIM, "--base-path", "/quelt", "--no-pbx"], stdout=open(out, "w"), stderr=subprocess.DEVNULL)

    def ready():
        text = open(out).read()
        return text if "password:" in text else None
    text = wait_for("the appliance", ready, 20)
    for key in ("address", "user", "password"):
        APPLIANCE[key] = re.search(rf"^{key}: (\S+)", text, re.M).group(1)


def start_openbox():
    start("openbox", ["openbox", "--sm-disable"], stderr=subprocess.DEVNULL)
    wait_for("openbox", lambda: "window id" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout, 20)
    time.sleep(0.5)


LAST = {}


class Client(H.Client):
    def start(self):
        self.items_before = 0
        LAST["client"] = self
        return super().start()

    def url(self):
        # The main page's address: the note pages carry the token too.
        if not self._url:
            def page():
                try:
                    pages = json.load(urllib.request.urlopen(f"http://127.0.0.1:{self.debug_port}/json/list", timeout=2))
                except (OSError, ValueError):
                    return None
                return next((p["url"] for p in pages if p.get("type") == "page" and "/?token=" in p["url"]), None)
            self._url = wait_for("the page", page, 30)
        return self._url

    def sign_in(self):
        status, body = self.api("POST", "/api/config", json.dumps(
            {"corvel": APPLIANCE["address"], "username": APPLIANCE["user"], "password": APPLIANCE["password"]}))
        check(status == 200, f"sign-in {status} {body}")

    def page(self, note, expression, timeout=30):
        part = "note=" + urllib.parse.quote_plus(note)
        r = subprocess.run(["node", os.path.join(HERE, "cdp.mjs"), str(self.debug_port), expression, part],
                           capture_output=True, text=True, timeout=timeout, cwd=ROOT)
        check(r.returncode == 0, "note page script failed: " + r.stderr)
        return json.loads(r.stdout)

    def store(self):
        try:
            with open(self.path("state", "Quelt", "Client", "stickies.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def stored(self, note):
        return next((s for s in (self.store() or {}).get("stickies", []) if s["note"] == note), None)


class Reader(Client):
    """A --serve client of the same account: reads the appliance while the
    client under test is not running."""
    def __init__(self):
        super().__init__(args=["--serve"])

    def url(self):
        if not self._url:
            self._url = wait_for("the serving line", lambda: (lambda m: m and m.group(1))(
                re.search(r"serving at (\S+)", self.stderr())), 20)
        return self._url


def reader():
    if "reader" not in APPLIANCE:
        r = Reader()
        super(Client, r).start()
        r.sign_in()
        APPLIANCE["reader"] = r
    return APPLIANCE["reader"]


def notes_of(c):
    """The notes of the demo account's personal notebook: href → note."""
    status, cols = c.api("GET", "/api/groupware/collections?notes=1")
    check(status == 200, f"collections {status} {cols}")
    personal = next(x["href"] for x in cols["notes"] if x["href"].endswith("/personal/"))
    status, body = c.api("GET", "/api/groupware/notes?collection=" + urllib.parse.quote(personal))
    check(status == 200, f"notes {status}")
    return personal, body["notes"]


def create_notes(c, collection, n, prefix):
    out = []
    for i in range(n):
        status, body = c.api("POST", "/api/groupware/notes", json.dumps(
            {"action": "create", "collection": collection,
             "note": {"title": f"{prefix} {i}", "text": f"line of {prefix} {i}\n- [ ] item", "color": "", "categories": []}}))
        check(status == 200, f"create {status} {body}")
        out.append(body["note"]["href"])
    return out


def stored_text(c, collection, href):
    status, body = c.api("GET", "/api/groupware/notes?collection=" + urllib.parse.quote(collection))
    check(status == 200, f"notes {status}")
    return next((n["text"] for n in body["notes"] if n["href"] == href), None)


def win_props(wid, *props):
    return subprocess.run(["xprop", "-id", wid] + list(props), capture_output=True, text=True).stdout


def note_windows():
    """The visible note windows (utility windows titled "Quelt Corvel")."""
    return [w for w in windows() if "_NET_WM_WINDOW_TYPE_UTILITY" in win_props(w, "_NET_WM_WINDOW_TYPE")]


def main_window():
    return next(w for w in windows() if "_NET_WM_WINDOW_TYPE_UTILITY" not in win_props(w, "_NET_WM_WINDOW_TYPE"))


def stacking():
    """Managed client windows from bottom to top, as the window manager keeps them."""
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], capture_output=True, text=True).stdout
    return [int(x, 16) for x in re.findall(r"0x[0-9a-f]+", out)]


def frame_of(wid):
    """The managed window (the client list's id) holding wid."""
    return int(wid)


def wait_notes(n, timeout=30):
    return wait_for(f"{n} note windows", lambda: (lambda ws: ws if len(ws) == n else None)(note_windows()), timeout, 0.3)


def wait_page(c, note, timeout=30):
    wait_for("the note page loaded", lambda: c.page(note, "!!(window.QueltSticky && document.getElementById('st-text') "
                                                     "&& !document.getElementById('st-notice').textContent)"),
             timeout, 0.5)


def type_into(c, note, text):
    """Types in the note's text box as a user does (one input event)."""
    c.page(note, "(document.getElementById('st-edit').click(), 1)")
    c.page(note, "(() => { const b = document.getElementById('st-text'); b.value = " + json.dumps(text) +
           "; b.dispatchEvent(new Event('input')); return 1; })()")


def signed_in_client(profile=None):
    c = Client(profile=profile).start()
    c.window()
    if profile is None:
        c.sign_in()
    return c


# --- cases ------------------------------------------------------------------

def case_restore_ten(ctx):
    """Ten notes open from the notes' API at distinct places off the task bar;
    they are moved; after a quit all ten come back where they were left, above
    an activated main window. An eleventh is refused with the limit."""
    c = signed_in_client()
    try:
        col, _ = notes_of(c)
        hrefs = create_notes(c, col, 11, "restore")
        for h in hrefs[:10]:
            status, body = c.api("POST", "/api/sticky/open", json.dumps({"note": h, "collection": col}))
            check(status == 200 and body == {"open": True}, f"open {status} {body}")
        status, body = c.api("POST", "/api/sticky/open", json.dumps({"note": hrefs[10], "collection": col}))
        check(status == 409 and body == {"error": "stickyLimit"}, f"eleventh {status} {body}")
        status, body = c.api("POST", "/api/sticky/open", json.dumps({"note": hrefs[0], "collection": col}))
        check(status == 200, f"again {status} {body}")
        ws = wait_notes(10)
        places = {geometry(w)[:2] for w in ws}
        check(len(places) == 10, f"notes on top of each other: {places}")
        for w in ws:
            st = win_props(w, "_NET_WM_STATE")
            check("_NET_WM_STATE_ABOVE" in st and "_NET_WM_STATE_SKIP_TASKBAR" in st, f"note state {st}")
        status, listing = c.api("GET", "/api/sticky/list")
        check(status == 200 and [n["note"] for n in listing["notes"]] == hrefs[:10] and listing["limit"] == 10,
              f"list {listing}")
        # Move one; the store follows once it rests.
        subprocess.run(["xdotool", "windowmove", ws[0], "40", "500"], check=True)
        moved = wait_for("the moved note stored", lambda: next(
            (s for s in c.store()["stickies"] if (s["x"], s["y"]) == (40, 500)), None), 10)
        before = {s["note"]: (s["x"], s["y"], s["w"], s["h"]) for s in c.store()["stickies"]}
        check(len(before) == 10, f"store {c.store()}")
        H.shot("sticky-ten")
        c.quit()
    finally:
        c.end()
    c2 = Client(profile=c.dir).start()
    try:
        ws = wait_notes(10)
        got = set()
        for w in ws:
            x, y, wd, ht = geometry(w)
            got.add((x, y, wd, ht))
        check(got == set(before.values()), f"restored at {sorted(got)}, left at {sorted(before.values())}")
        check(re.search(r"sticky: 10 note\(s\) reopened", wait_for("the restore logged", lambda: (
            "reopened" in c2.stderr()) and c2.stderr(), 30)), "restore line")
        # The main window activated and raised stays below every note.
        main = main_window()
        subprocess.run(["xdotool", "windowactivate", "--sync", main], check=True)
        subprocess.run(["xdotool", "windowraise", main], check=True)
        time.sleep(0.5)
        order = stacking()
        check(all(order.index(int(w)) > order.index(int(main)) for w in ws), f"stacking {order}, main {main}")
        check(moved["note"] in [s["note"] for s in c2.store()["stickies"]], "the moved note left the store")
    finally:
        c2.end()


def open_notes(c, n, prefix):
    col, _ = notes_of(c)
    hrefs = create_notes(c, col, n, prefix)
    for h in hrefs:
        status, body = c.api("POST", "/api/sticky/open", json.dumps({"note": h, "collection": col}))
        check(status == 200, f"open {status} {body}")
    return col, hrefs


def case_fullscreen(ctx):
    """Another program's full-screen window sends the notes below it within
    a few seconds; when it goes they are on top again."""
    c = signed_in_client()
    helper = None
    try:
        open_notes(c, 2, "aside")
        ws = wait_notes(2)
        exe = os.path.join(os.path.dirname(H.CLOSER), "fullscreen_window")
        subprocess.run(["cc", "-O1", "-o", exe, os.path.join(HERE, "fullscreen_window.c"), "-lxcb"], check=True)
        helper = start("fullscreen window", [exe], stdout=subprocess.PIPE, text=True)
        fs = int(helper.stdout.readline())
        wait_for("the full-screen window active", lambda: "FULLSCREEN" in win_props(str(fs), "_NET_WM_STATE"), 10)

        def below():
            order = stacking()
            return fs in order and all(int(w) in order and order.index(int(w)) < order.index(fs) for w in ws)
        try:
            wait_for("the notes to step aside", lambda: below() and "stepping aside" in c.stderr(), 8)
        except AssertionError:
            active = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], capture_output=True, text=True).stdout
            raise AssertionError(f"not aside: active {active}, full-screen {fs}, stacking {stacking()}, notes {ws}")
        wait_for("the notes below other windows", lambda: all(
            "_NET_WM_STATE_BELOW" in win_props(w, "_NET_WM_STATE") for w in ws), 5)
        H.shot("sticky-aside")
        H.stop(helper)

        def back():
            order = stacking()
            main = int(main_window())
            return all(order.index(int(w)) > order.index(main) for w in ws) and all(
                "_NET_WM_STATE_ABOVE" in win_props(w, "_NET_WM_STATE") for w in ws)
        wait_for("the notes back on top", back, 8)
        check("stepping aside" in c.stderr() and "back on top" in c.stderr(), "the steps were not logged")
    finally:
        if helper:
            H.stop(helper)
        c.end()


def case_quit_saves(ctx):
    """Text typed in two notes and not yet saved is on the appliance once
    `quelt-client quit` has ended the client; both notes come back."""
    c = signed_in_client()
    try:
        col, hrefs = open_notes(c, 2, "quit")
        wait_notes(2)
        for h in hrefs:
            wait_page(c, h)
        for i, h in enumerate(hrefs):
            type_into(c, h, f"typed before the quit {i}\n- [x] done")
        # Well within the autosave's two seconds: only the quit's flush saves.
        c.quit()
        for i, h in enumerate(hrefs):
            got = stored_text(reader(), col, h)
            check(got == f"typed before the quit {i}\n- [x] done", f"note {i} on the appliance: {got!r}")
        check({s["note"] for s in c.store()["stickies"]} == set(hrefs), f"store {c.store()}")
    finally:
        c.end()


def case_kill_mid_edit(ctx):
    """Killed while typing: the next start reopens the note where it was,
    with the last saved text at least, and the page shows what the
    appliance has."""
    c = signed_in_client()
    try:
        col, (href,) = open_notes(c, 1, "kill")
        (w,) = wait_notes(1)
        wait_page(c, href)
        type_into(c, href, "saved by itself")
        wait_for("the autosave", lambda: stored_text(c, col, href) == "saved by itself", 10)
        subprocess.run(["xdotool", "windowmove", w, "200", "300"], check=True)
        wait_for("the place stored", lambda: (c.stored(href) or {}).get("x") == 200, 10)
        type_into(c, href, "saved by itself, and more")
        os.killpg(c.proc.pid, 9)
        c.proc.wait()
        wait_for("the windows to go", lambda: windows() == [], 10)
    finally:
        c.end()
    c2 = Client(profile=c.dir).start()
    try:
        (w,) = wait_notes(1)
        x, y, _, _ = geometry(w)
        check((x, y) == (200, 300), f"reopened at {(x, y)}")
        wait_page(c2, href)
        text = stored_text(c2, col, href)
        check(text in ("saved by itself", "saved by itself, and more"), f"appliance has {text!r}")
        shown = wait_for("the page to show it", lambda: (lambda t: t if t.startswith("saved by itself") else None)(
            c2.page(href, "document.getElementById('st-lines').innerText.trim()")), 10)
        check(shown == stored_text(c2, col, href), f"page shows {shown!r}")
    finally:
        c2.end()


def case_close(ctx):
    """The page's × saves what was typed, closes the window and forgets the
    note; a note whose text cannot be saved (over the limit) keeps its window
    and its place in the store, and the close answers false."""
    c = signed_in_client()
    try:
        col, (ok, big) = open_notes(c, 2, "close")
        wait_notes(2)
        wait_page(c, ok)
        wait_page(c, big)
        type_into(c, ok, "typed, then closed")
        c.page(ok, "(document.getElementById('st-close').click(), 1)")
        wait_for("the window to close", lambda: len(note_windows()) == 1, 10)
        check(stored_text(c, col, ok) == "typed, then closed", "the closed note's text")
        check(c.stored(ok) is None and c.stored(big) is not None, f"store {c.store()}")
        type_into(c, big, "x" * 100001)
        status, body = c.api("POST", "/api/sticky/close", json.dumps({"note": big}))
        check(status == 200 and body == {"closed": False}, f"close {status} {body}")
        check(len(note_windows()) == 1 and c.stored(big) is not None, "the unsaved note lost its window")
        hint = c.page(big, "document.getElementById('st-hint').dataset.kind")
        check(hint == "error", f"footer {hint}")
    finally:
        c.end()


def case_bad_input(ctx):
    """A damaged store entry is set aside and logged while the others reopen;
    the routes refuse a bad colour, a note not on the desktop and a malformed
    reference with their own texts."""
    c = signed_in_client()
    try:
        col, hrefs = open_notes(c, 2, "bad")
        wait_notes(2)
        c.quit()
    finally:
        c.end()
    path = c.path("state", "Quelt", "Client", "stickies.json")
    with open(path) as f:
        doc = json.load(f)
    doc["stickies"].insert(1, {"note": "/dav/notes/x/personal/broken", "collection": col, "x": "left", "y": 0})
    with open(path, "w") as f:
        json.dump(doc, f)
    c2 = Client(profile=c.dir).start()
    try:
        wait_notes(2)
        # The page reports its own paper once it has drawn: let that land
        # before painting through the API, or it would race the checks.
        wait_page(c2, hrefs[0])
        wait_for("the page's paper reported", lambda: c2.page(
            hrefs[0], "performance.getEntriesByType('resource').some((e) => e.name.includes('/api/sticky/paint'))"), 30, 0.3)
        check("a damaged entry of " in c2.stderr() and "broken" in c2.stderr(), "the damaged entry was not logged")
        for method, route, body, want in (
                ("POST", "/api/sticky/paint", {"note": hrefs[0], "color": "#fff"}, (400, {"error": "badRequest"})),
                ("POST", "/api/sticky/paint", {"note": hrefs[0], "color": "#A0B1C2"}, (200, {"painted": True})),
                ("POST", "/api/sticky/paint", {"note": "/dav/notes/other/personal/n", "color": "#a0b1c2"},
                 (404, {"error": "notFound"})),
                ("POST", "/api/sticky/flushed", {"note": "/dav/notes/other/personal/n", "saved": True},
                 (404, {"error": "notFound"})),
                ("POST", "/api/sticky/close", {"note": "/dav/notes/other/personal/n"}, (200, {"closed": False})),
                ("POST", "/api/sticky/open", {"note": "a\nb", "collection": col}, (400, {"error": "badRequest"})),
                ("POST", "/api/sticky/open", {"note": "n" * 513, "collection": col}, (400, {"error": "badRequest"}))):
            got = c2.api(method, route, json.dumps(body))
            check(got == want, f"{route} {body}: {got}")
        check(c2.stored(hrefs[0])["color"] == "#a0b1c2", f"paint not stored: {c2.store()}")
        check(len(note_windows()) == 2, "a refused request changed the windows")
    finally:
        c2.end()


def case_account_change(ctx):
    """Settings saved with another user name close every note window and
    empty the store's list for the new account."""
    c = signed_in_client()
    try:
        open_notes(c, 2, "account")
        wait_notes(2)
        status, body = c.api("POST", "/api/config", json.dumps(
            {"corvel": APPLIANCE["address"], "username": "someone", "password": "another"}))
        check(status == 200, f"settings {status} {body}")
        wait_for("the note windows to close", lambda: note_windows() == [], 10)
        store = c.store()
        check(store["stickies"] == [] and store["account"].startswith("someone@"), f"store {store}")
        check("2 sticky note(s) of the previous one closed" in c.stderr(), "not logged")
    finally:
        c.end()


def case_close_main_window(ctx):
    """Without a tray closing the main window ends the client: a note's text
    typed just before is saved first."""
    c = signed_in_client()
    try:
        col, (href,) = open_notes(c, 1, "closemain")
        wait_notes(1)
        wait_page(c, href)
        type_into(c, href, "typed before closing the window")
        H.close_window(main_window())
        check(c.proc.wait(15) == 0, "closing the window did not end the client")
        got = stored_text(reader(), col, href)
        check(got == "typed before closing the window", f"appliance has {got!r}")
    finally:
        c.end()


def case_drag(ctx):
    """A press on the header and a move drag the note window, one on its
    border's corner resizes it; the new place and size are stored."""
    c = signed_in_client()
    try:
        _, (href,) = open_notes(c, 1, "drag")
        (w,) = wait_notes(1)
        wait_page(c, href)
        x, y, wd, _ = geometry(w)
        subprocess.run(["xdotool", "mousemove", str(x + 60), str(y + 20), "mousedown", "1"], check=True)
        time.sleep(0.5)  # the page asks the client, which hands the move to the window manager
        for i in range(1, 11):
            subprocess.run(["xdotool", "mousemove", str(x + 60 + 15 * i), str(y + 20 + 10 * i)], check=True)
            time.sleep(0.05)
        subprocess.run(["xdotool", "mouseup", "1"], check=True)
        nx, ny, _, _ = wait_for("the window to move", lambda: (lambda g: g if g and g[:2] != (x, y) else None)(
            geometry(w)), 5)
        check(abs(nx - (x + 150)) <= 12 and abs(ny - (y + 100)) <= 12, f"moved from {(x, y)} to {(nx, ny)}")
        wait_for("the place stored", lambda: (lambda s: s and (s["x"], s["y"]) == (nx, ny))(c.stored(href)), 5)
        # The bottom-right corner of the border resizes it.
        _, _, w0, h0 = geometry(w)
        subprocess.run(["xdotool", "mousemove", str(nx + w0 - 2), str(ny + h0 - 2), "mousedown", "1"], check=True)
        for i in range(1, 11):
            subprocess.run(["xdotool", "mousemove", str(nx + w0 - 2 + 6 * i), str(ny + h0 - 2 + 4 * i)], check=True)
            time.sleep(0.05)
        subprocess.run(["xdotool", "mouseup", "1"], check=True)
        _, _, w1, h1 = wait_for("the window to grow", lambda: (lambda g: g if g and g[2:] != (w0, h0) else None)(
            geometry(w)), 5)
        check(abs(w1 - (w0 + 60)) <= 12 and abs(h1 - (h0 + 40)) <= 12, f"resized from {(w0, h0)} to {(w1, h1)}")
        wait_for("the size stored", lambda: (lambda s: s and (s["w"], s["h"]) == (w1, h1))(c.stored(href)), 5)
    finally:
        c.end()


def renderers(c):
    """The engine's renderer processes of the client."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()  # a zygote's child rewrites it as one string
            if b"--type=renderer" in cmdline and os.getpgid(int(pid)) == c.proc.pid:
                out.append(int(pid))
        except (OSError, ProcessLookupError):
            pass
    return out


def case_renderer(ctx):
    """The main window and three notes share one renderer process; when it
    dies the notes load their pages again."""
    c = signed_in_client()
    try:
        _, hrefs = open_notes(c, 3, "renderer")
        wait_notes(3)
        for h in hrefs:
            wait_page(c, h)
        procs = renderers(c)
        check(len(procs) == 1, f"renderer processes {procs}")
        os.kill(procs[0], 9)
        wait_for("the notes to reload", lambda: c.stderr().count("lost its renderer") == 3, 15)
        for h in hrefs:
            wait_page(c, h)
        check(len(note_windows()) == 3, "a note window went away")
    finally:
        c.end()


def main_eval(c, expression):
    r = subprocess.run(["node", os.path.join(HERE, "cdp.mjs"), str(c.debug_port), expression, "/?token="],
                       capture_output=True, text=True, timeout=30, cwd=ROOT)
    check(r.returncode == 0, "main page script failed: " + r.stderr)
    return json.loads(r.stdout)


def case_from_section(ctx):
    """The notes section's "On the desktop" switch opens a note window; the
    note's × takes it off, and the section's switch shows it off again."""
    c = signed_in_client()
    try:
        col, _ = notes_of(c)
        (href,) = create_notes(c, col, 1, "section")
        main_eval(c, "(location.reload(), 1)")
        wait_for("the notes section", lambda: main_eval(
            c, "document.readyState === 'complete' && document.body.dataset.notes === '1'"), 30, 0.5)
        row = "#notes-root .gw-row[data-href=" + json.dumps(href) + "]"

        def open_editor():
            main_eval(c, "(window.QueltNav.showView('notes'), 1)")
            wait_for("the note's row", lambda: main_eval(c, f"!!document.querySelector({json.dumps(row)})"), 20, 0.5)
            main_eval(c, f"(document.querySelector({json.dumps(row)}).click(), 1)")
            wait_for("the switch", lambda: main_eval(c, "!!document.querySelector('#notes-root .gw-desk input')"), 10)
        open_editor()
        check(main_eval(c, "document.querySelector('#notes-root .gw-desk input').checked") is False, "on at first")
        main_eval(c, "(document.querySelector('#notes-root .gw-desk input').click(), 1)")
        wait_notes(1)
        wait_page(c, href)
        check(c.stored(href) is not None, "not in the store")
        c.page(href, "(document.getElementById('st-close').click(), 1)")
        wait_for("the note window to close", lambda: note_windows() == [], 10)
        main_eval(c, "(window.QueltNotesUI.popOne(), 1)")
        open_editor()
        wait_for("the switch off", lambda: main_eval(
            c, "document.querySelector('#notes-root .gw-desk input').checked === false"), 10, 0.3)
    finally:
        c.end()


CASES = [case_restore_ten, case_fullscreen, case_quit_saves, case_kill_mid_edit, case_close, case_bad_input,
         case_from_section, case_account_change, case_close_main_window, case_drag, case_renderer]


def main():
    os.makedirs(H.SHOTS, exist_ok=True)
    H.build_closer()
    H.start_display()
    H.CTX["items"] = []
    failures = []
    try:
        start_keyring()
        start_appliance()
        start_openbox()
        for case in CASES:
            name = case.__name__[5:]
            if H.ONLY and name not in H.ONLY:
                continue
            t = time.time()
            try:
                case(H.CTX)
                log(f"ok   {name} ({time.time() - t:.1f}s)")
            except Exception as e:  # one case's failure does not stop the others
                failures.append(name)
                log(f"FAIL {name}: {e}")
                if LAST.get("client"):
                    log("  client log (end):\n" + LAST["client"].stderr()[-3000:])
    finally:
        for _, p in reversed(H.started):
            H.stop(p)
    log(f"sticky: {len(failures)} failed" + (": " + ", ".join(failures) if failures else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
