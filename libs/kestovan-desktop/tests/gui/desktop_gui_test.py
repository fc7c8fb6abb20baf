#!/usr/bin/python3
"""The desktop application on a real X server: Xvfb, a private session bus and a temp home.

    desktop_gui_test.py <kestovan-desktop executable>

The test runs the desktop's peers itself, as a desktop session would: a StatusNotifierWatcher
(the tray host's registry, through which the tray menu is read and clicked over D-Bus) and a
notification server that records each notification. It drives the application as a user
does (xdotool keys, the window's close request, a second start, the tray menu, the quit
dialog) and reads the page through the application's automation socket.
"""

import ctypes
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

FAILURES = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILURES.append(what)


def wait_for(pred, timeout=30.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(0.1)
    raise TimeoutError("timed out waiting for " + what)


WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

NOTIFY_XML = """
<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface></node>"""


class SessionPeers:
    """The watcher and the notification server on the private bus, on a GLib loop thread."""

    def __init__(self, address):
        self.lock = threading.Lock()
        self.items = []
        self.notifications = []
        self.context = GLib.MainContext.new()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(address,), daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _run(self, address):
        self.context.push_thread_default()
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        self.conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        self.conn.set_exit_on_close(False)
        watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        notify = Gio.DBusNodeInfo.new_for_xml(NOTIFY_XML).interfaces[0]
        self.conn.register_object("/StatusNotifierWatcher", watcher, self._watcher_call, self._watcher_prop, None)
        self.conn.register_object("/org/freedesktop/Notifications", notify, self._notify_call, None, None)
        for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
            self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "RequestName", GLib.Variant("(su)", (name, 4)), None, 0, -1, None)
        self.loop = GLib.MainLoop.new(self.context, False)
        self.ready.set()
        self.loop.run()

    def _watcher_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (item,) = params.unpack()
            service, obj = (sender, item) if item.startswith("/") else (item, "/StatusNotifierItem")
            with self.lock:
                self.items.append((service, obj))
            conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (service + obj,)))
        invocation.return_value(None)

    def _watcher_prop(self, conn, sender, path, iface, prop):
        with self.lock:
            if prop == "RegisteredStatusNotifierItems":
                return GLib.Variant("as", [s + o for s, o in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def _notify_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "icon-static"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test", "kestovan", "1", "1.2")))
        elif method == "Notify":
            app, _, icon, summary, body, _, hints, _ = params.unpack()
            with self.lock:
                self.notifications.append({"app": app, "icon": icon, "summary": summary, "body": body, "hints": hints})
                n = len(self.notifications)
            invocation.return_value(GLib.Variant("(u)", (n,)))
        else:
            invocation.return_value(None)

    def call(self, service, path, iface, method, args=None, reply=None):
        v = self.conn.call_sync(service, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                                0, 10000, None)
        return v.unpack() if v is not None else None

    def stop(self):
        self.context.invoke_full(GLib.PRIORITY_DEFAULT, lambda: self.loop.quit())


def send_close_request(display, window):
    """Asks the window to close (WM_DELETE_WINDOW), as a window manager's close button does."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    d = x.XOpenDisplay(display.encode())
    ev = ClientMessage()
    ev.type = 33  # ClientMessage
    ev.window = window
    ev.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    ev.format = 32
    ev.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    ev.data[1] = 0
    x.XSendEvent(d, window, 0, 0, ctypes.byref(ev))
    x.XFlush(d)
    x.XCloseDisplay(d)


def control(sock_dir, request):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(30)
    s.connect(os.path.join(sock_dir, "control.sock"))
    s.sendall((json.dumps(request) + "\n").encode())
    buf = b""
    while b"\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
    s.close()
    return json.loads(buf)


def page(sock_dir, body):
    answer = control(sock_dir, {"op": "eval", "body": body})
    if not answer.get("ok"):
        raise RuntimeError(answer.get("error"))
    return answer["value"]


def invoke(sock_dir, command, args):
    return page(sock_dir, "try { return {ok: true, value: await window.__KESTOVAN_DESKTOP__.invoke(%s, %s)}; }"
                          " catch (e) { return {ok: false, error: String(e)}; }" % (json.dumps(command), json.dumps(args)))


def menu_children(layout):
    _, (_, _, children) = layout
    out = []
    for child in children:
        cid, props, _ = child
        out.append((cid, props))
    return out


def main():
    exe = os.path.abspath(sys.argv[1])
    for tool in ("Xvfb", "dbus-daemon", "xdotool", "import", "xwininfo"):
        if not shutil.which(tool):
            print("skipping: %s is not installed" % tool)
            return 77
    tmp = tempfile.mkdtemp(prefix="kestovan-gui-")
    procs = []

    def give_up():
        # A step that hangs ends the run with its log instead of stalling the suite.
        print("FAIL the test did not finish in time", flush=True)
        log_path = os.path.join(tmp, "desktop.log")
        if os.path.exists(log_path):
            print("".join(open(log_path).readlines()[-40:]), flush=True)
        for p in procs:
            if p.poll() is None:
                p.kill()
        os._exit(1)

    watchdog = threading.Timer(420, give_up)
    watchdog.daemon = True
    watchdog.start()
    try:
        rfd, wfd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                                pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        os.close(wfd)
        # Xvfb writes the number and the newline apart and ends ("Cannot write display number")
        # if the pipe is closed between the two, so the pipe stays open to the newline; its
        # number would then be free for another X server, and this test's clients reach that one.
        reported = b""
        while not reported.endswith(b"\n"):
            if not select.select([rfd], [], [], 30)[0]:
                raise TimeoutError("Xvfb did not report its display")
            chunk = os.read(rfd, 64)
            if not chunk:
                raise RuntimeError("Xvfb ended before it reported its display")
            reported += chunk
        display = ":" + reported.decode().strip()
        os.close(rfd)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                "--address=unix:path=" + os.path.join(tmp, "bus")], stdout=subprocess.PIPE, text=True)
        procs.append(bus)
        if not select.select([bus.stdout], [], [], 30)[0]:
            raise TimeoutError("dbus-daemon did not report its address")
        address = bus.stdout.readline().strip()
        peers = SessionPeers(address)
        if not peers.ready.is_set():
            raise TimeoutError("the session peers did not start")

        run_dir = os.path.join(tmp, "run")
        os.makedirs(run_dir, mode=0o700)
        ctl = os.path.join(tmp, "ctl")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("KESTOVAN_", "DUSKWELL_", "XDG_", "WAYLAND"))}
        env.update({
            "HOME": os.path.join(tmp, "home"), "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
            "XDG_RUNTIME_DIR": run_dir, "DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": address,
            "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1", "KESTOVAN_PLIX_AUTO_BOOTSTRAP": "0", "KESTOVAN_SIDECAR_AUTO_UPDATE": "0",
            "KESTOVAN_DESKTOP_CONTROL": "1", "KESTOVAN_DESKTOP_CONTROL_DIR": ctl, "DUSKWELL_LISTEN": "0.0.0.0:4999",
        })
        os.makedirs(env["HOME"])
        log = open(os.path.join(tmp, "desktop.log"), "w")
        app = subprocess.Popen([exe], env=env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(app)
        time.sleep(0.5)
        if app.poll() is not None:
            raise RuntimeError("the application ended at once with status %s" % app.returncode)

        def xdo(*args):
            return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30).stdout

        win = int(wait_for(lambda: xdo("search", "--name", "^Kestovan$").split(), 60, "the window")[0])
        info = subprocess.run(["xwininfo", "-id", str(win)], env=env, capture_output=True, text=True).stdout
        check("Width: 1440" in info and "Height: 900" in info, "window \"Kestovan\" is 1440 x 900")
        wait_for(lambda: os.path.exists(os.path.join(ctl, "control.sock")), 30, "the automation socket")
        href = wait_for(lambda: page(ctl, "return document.readyState === 'complete' && location.protocol === 'http:' ? location.href : null;"), 60,
                        "the page")
        port = int(href.split(":")[2].split("/")[0])
        # The page may add its own fragment (the first-run wizard's, say).
        check(href.split("#")[0] == "http://127.0.0.1:%d/?kestovan_theme=dark" % port and port != 4999,
              "the page comes from the in-process API on 127.0.0.1 (DUSKWELL_LISTEN ignored): " + href)
        text = page(ctl, "return document.body ? document.body.innerText : '';")
        check(len(text.strip()) > 0 and "error" not in document_title(ctl).lower(), "the page shows the dashboard")

        shot = os.path.join(tmp, "shot.png")
        subprocess.run(["import", "-window", "root", shot], env=env, check=True, timeout=60)
        stats = subprocess.run(["convert", shot, "-format", "%[fx:standard_deviation] %k", "info:"],
                               capture_output=True, text=True, timeout=60).stdout.split()
        check(float(stats[0]) > 0.01 and int(stats[1]) > 16, "the screenshot is not blank (%s)" % " ".join(stats))

        # The bridge: the page on the API's own origin gets the granted commands, never the ten others.
        for command, args, expect in [
            ("get_desktop_updater_prefs", {}, lambda a: a["ok"] and a["value"]["release_channel"] == "stable"),
            ("set_release_channel", {"channel": "beta"}, lambda a: a["ok"] and a["value"] is None),
            ("get_desktop_updater_prefs", {}, lambda a: a["value"]["active_feed_url"].endswith("/beta.json")),
            ("set_release_channel", {}, lambda a: not a["ok"] and "missing required key channel" in a["error"]),
            ("get_status", {}, lambda a: a == {"ok": False, "error": "Command get_status not allowed by ACL"}),
            ("set_autostart", {"enabled": True}, lambda a: a["error"] == "Command set_autostart not allowed by ACL"),
            ("open_external_url", {"url": "https://evil.example/"}, lambda a: a["error"] == "Invalid URL"),
        ]:
            answer = invoke(ctl, command, args)
            check(expect(answer), "bridge %s %s -> %s" % (command, json.dumps(args), json.dumps(answer)))
        check(not os.path.exists(os.path.join(env["XDG_CONFIG_HOME"], "autostart")), "refused calls ran nothing")

        # Closing hides the window; the API goes on answering.
        send_close_request(display, win)
        wait_for(lambda: "IsUnMapped" in subprocess.run(["xwininfo", "-id", str(win)], env=env, capture_output=True,
                                                         text=True).stdout, 20, "the window to hide")
        health = urllib.request.urlopen("http://127.0.0.1:%d/api/health" % port, timeout=10)
        check(health.status == 200, "closed window: hidden, and the API still answers")

        # A second start brings the window back and ends with status 0.
        second = subprocess.run([exe], env=env, capture_output=True, timeout=60)
        check(second.returncode == 0, "a second start exits 0")
        wait_for(lambda: "IsViewable" in subprocess.run(["xwininfo", "-id", str(win)], env=env, capture_output=True,
                                                         text=True).stdout, 20, "the window to come back")
        check(True, "the second start brought the window forward")

        # Global shortcuts: the page hears "navigate".
        # The first key from a keyboard the server has not heard from yet (xdotool's, here)
        # makes the server announce a new keymap, and the shortcut library answers by dropping
        # and taking again every grab, a few round trips during which a shortcut's key goes to
        # no one. A lone Shift (grabbed by no one) takes that turn first; the page's answer
        # below comes through the application's main loop, after it has handled the keymap.
        xdo("key", "shift")
        page(ctl, "window.__nav = []; await window.__KESTOVAN_DESKTOP__.listen('navigate', (e) => window.__nav.push(e.payload));"
                  " return true;")
        send_close_request(display, win)
        wait_for(lambda: "IsUnMapped" in subprocess.run(["xwininfo", "-id", str(win)], env=env, capture_output=True,
                                                         text=True).stdout, 20, "the window to hide")
        xdo("key", "ctrl+alt+h")
        wait_for(lambda: "IsViewable" in subprocess.run(["xwininfo", "-id", str(win)], env=env, capture_output=True,
                                                         text=True).stdout, 20, "ctrl+alt+h to show the window")
        xdo("key", "ctrl+alt+a")
        xdo("key", "ctrl+alt+space")
        nav = wait_for(lambda: (lambda v: v if len(v) >= 2 else None)(page(ctl, "return window.__nav;")), 20, "navigate")
        time.sleep(0.3)
        nav = page(ctl, "return window.__nav;")
        check(nav == ["chat", "agents"], "shortcuts: navigate chat, agents; space none (%s)" % nav)

        # The tray, over D-Bus through the watcher this test runs.
        service, obj = wait_for(lambda: peers.items[0] if peers.items else None, 30, "the tray item")
        props = "org.freedesktop.DBus.Properties"
        title = peers.call(service, obj, props, "Get", GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Title")))[0]
        check(title == "Kestovan Agent OS", "tray tooltip (title) is %r" % title)
        menu_path = peers.call(service, obj, props, "Get", GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")))[0]
        layout = peers.call(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = menu_children(layout)
        labels = [p.get("label", "—" if p.get("type") == "separator" else "") for _, p in entries]
        check(len(entries) == 15, "tray menu has fifteen entries: %s" % labels)
        expected = ["Show Window", "Open in Browser", "—", "Agents: 1 running", "Status: Running (0s)", "—",
                    None, "Open .learnings folder (skills workspace)", "Run learnings digest now", "—",
                    "Launch at Login", "Check for Updates...", "Open Config Directory", "—", "Quit Kestovan"]
        for i, want in enumerate(expected):
            if want is not None and i < len(labels):
                got = labels[i].replace("_", "")
                ok = got == want or (want.startswith("Status: Running") and got.startswith("Status: Running"))
                check(ok, "tray entry %d is %r (%r)" % (i + 1, want, labels[i]))
        ids = {p.get("label", "").replace("_", ""): cid for cid, p in entries}

        def click(label):
            peers.call(service, menu_path, "com.canonical.dbusmenu", "Event",
                       GLib.Variant("(isvu)", (ids[label], "clicked", GLib.Variant("s", ""), 0)))

        send_close_request(display, win)
        wait_for(lambda: "IsUnMapped" in subprocess.run(["xwininfo", "-id", str(win)], env=env, capture_output=True,
                                                         text=True).stdout, 20, "the window to hide")
        click("Show Window")
        wait_for(lambda: "IsViewable" in subprocess.run(["xwininfo", "-id", str(win)], env=env, capture_output=True,
                                                         text=True).stdout, 20, "Show Window")
        check(True, "tray Show Window shows the window")
        click("Launch at Login")
        entry = os.path.join(env["XDG_CONFIG_HOME"], "autostart", "ai.kestovan.desktop.desktop")
        wait_for(lambda: os.path.exists(entry), 10, "the autostart entry")
        check("--minimized" in open(entry).read(), "Launch at Login writes an autostart entry with --minimized")
        click("Launch at Login")
        wait_for(lambda: not os.path.exists(entry), 10, "the autostart entry to go")

        # Notifications reach the session's notification server.
        click("Check for Updates...")
        note = wait_for(lambda: next((n for n in peers.notifications if n["summary"] == "Update Check Failed"), None),
                        20, "the update notification")
        check(note["body"] == "Could not check for updates. Try again later.", "notification recorded: %r" % note)
        check(note["hints"].get("desktop-entry") == "ai.kestovan.desktop", "notification carries the app id")

        # Quit with an agent running asks first; confirming ends the application with status 0.
        click("Quit Kestovan")
        dialog = int(wait_for(lambda: xdo("search", "--name", "^Quit Kestovan\\?$").split(), 20, "the quit dialog")[0])
        check(app.poll() is None, "quit with agents running waits for the answer")
        xdo("windowfocus", "--sync", str(dialog))
        xdo("key", "--window", str(dialog), "Return")
        code = app.wait(timeout=60)
        check(code == 0, "confirmed quit exits 0 (status %s)" % code)
        log.flush()
        text = open(os.path.join(tmp, "desktop.log")).read()
        check("User confirmed quit with 1 agent(s) running" in text and "Kestovan embedded server stopped" in text,
              "the server was shut down in order")
        peers.stop()
    except Exception as exc:  # noqa: BLE001
        FAILURES.append("error: %r" % (exc,))
        import traceback
        traceback.print_exc()
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                p.wait()
        log_path = os.path.join(tmp, "desktop.log")
        log.close() if 'log' in locals() else None
        if FAILURES and os.path.exists(log_path):
            print("---- desktop log (last 40 lines)")
            print("".join(open(log_path).readlines()[-40:]))
        shutil.rmtree(tmp, ignore_errors=True)
        watchdog.cancel()
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    return 0


def document_title(ctl):
    return page(ctl, "return document.title;") or ""


if __name__ == "__main__":
    sys.exit(main())
