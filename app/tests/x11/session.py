#!/usr/bin/env python3
"""A person's session with orbellina under a real X server (label x11).

Each case runs the real program in a fresh home, under an X server of its own
(Xvfb, an 1280 x 800 screen) with the openbox window manager, on the simulated
scanners (which answer within hundredths of a second) or on sane-backends'
test device, and drives it as a person does: clicks and keys go through the X
server (xdotool) at the places the UI probe (ORBELLINA_UI_PROBE) reports, and
the program's hand-offs are recorded (ORBELLINA_WORKSPACE). Every wait polls
and ends within its bound; nothing waits a fixed time but small settling.

    session.py CASE --orbellina PROGRAM --source FOLDER --out FOLDER --version TEXT

Exit status 0 when the case passed, 1 when it failed, 77 (skipped) when a tool
is missing (scripts/install-deps installs them all).
"""

import argparse
import json
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MAIN = 3300
PROGRESS = 8114
ABOUT = 8100
# The main window's function buttons and its settings button.
FUNCTION_BUTTONS = [3301, 3302, 3303, 3336, 3337, 3307, 3305, 3306, 3632]
# Functions that end with a window of their own (settings, stitch).
WINDOW_FUNCTIONS = {3306: "Kelvo_DlgImageMerge", 3632: "Kelvo_DlgPreference"}
# Every wait for the program ends within this many seconds.
LIMIT = 60


class Failure(Exception):
    pass


# A sanitized build runs several times slower: every bound grows by this factor.
TIME_SCALE = float(os.environ.get("ORB_TEST_TIME_SCALE", "1") or 1)


def wait_until(what, predicate, limit=LIMIT, alive=None):
    """Polls predicate every 50 ms until it answers something true."""
    limit *= TIME_SCALE
    end = time.monotonic() + limit
    while True:
        answer = predicate()
        if answer:
            return answer
        if alive is not None:
            alive()
        if time.monotonic() > end:
            raise Failure(f"{what}: not within {limit} s")
        time.sleep(0.05)


def run(args, **kw):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


class Display:
    """An X server of its own with openbox on it."""

    def __init__(self, out, source):
        self.out = out
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=open(os.path.join(out, "xvfb.log"), "w"))
        os.close(write)
        number = b""
        with os.fdopen(read, "rb") as r:
            while not number.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    raise Failure("Xvfb did not start")
                number += chunk
        self.name = ":" + number.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.name)
        self.openbox = subprocess.Popen(
            ["openbox", "--sm-disable", "--config-file", os.path.join(source, "app/tests/x11/openbox-rc.xml")],
            env=self.env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(out, "openbox.log"), "w"))
        wait_until("the window manager", lambda: "window id" in self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]),
                   limit=20)

    def x(self, args):
        return run(args, env=self.env).stdout

    def xdotool(self, *args):
        with open(os.path.join(self.out, "xdotool.log"), "a") as log:
            log.write(f"{time.monotonic():.3f} xdotool {' '.join(map(str, args))}\n")
        result = run(["xdotool", *[str(a) for a in args]], env=self.env)
        if result.returncode != 0:
            raise Failure(f"xdotool {' '.join(map(str, args))}: {result.stdout.strip()}")
        return result.stdout

    def geometry(self, window):
        """(x, y, width, height, map state) of a window, as the X server has it."""
        info = self.x(["xwininfo", "-id", str(window)])
        fields = {}
        for line in info.splitlines():
            if ":" in line:
                key, _, value = line.strip().partition(":")
                fields[key.strip()] = value.strip()
        return (int(fields["Absolute upper-left X"]), int(fields["Absolute upper-left Y"]), int(fields["Width"]),
                int(fields["Height"]), fields.get("Map State"))

    def prop(self, window, name):
        return self.x(["xprop", "-id", str(window), name]).strip()

    def close(self):
        for p in (self.openbox, self.xvfb):
            p.terminate()
        for p in (self.openbox, self.xvfb):
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()


class Session:
    """One person's home with the program in it."""

    def __init__(self, args, display, backend="sim"):
        self.args = args
        self.display = display
        self.out = args.out
        self.home = os.path.join(self.out, "home")
        # Sockets live in the runtime folder: a short path of its own, as a
        # socket's path has at most 107 bytes.
        self.runtime = tempfile.mkdtemp(prefix="orb-x11-")
        self.probe = None
        self.starts = 0
        self.handoff = os.path.join(self.out, "handoff.jsonl")
        os.makedirs(self.home)
        os.chmod(self.runtime, 0o700)
        env = dict(display.env)
        for key in list(env):
            if key.startswith(("XDG_", "ORBELLINA_", "SANE_")) or key in ("QT_QPA_PLATFORM", "SESSION_MANAGER"):
                del env[key]
        env.update(HOME=self.home, XDG_CONFIG_HOME=self.home + "/.config", XDG_DATA_HOME=self.home + "/.local/share",
                   XDG_CACHE_HOME=self.home + "/.cache", XDG_STATE_HOME=self.home + "/.local/state",
                   XDG_RUNTIME_DIR=self.runtime, QT_QPA_PLATFORM="xcb", OMP_THREAD_LIMIT="1",
                   ORBELLINA_WORKSPACE="record:" + self.handoff, ORBELLINA_BONJOUR="sim")
        if backend == "sim":
            env.update(ORBELLINA_SCANNER_BACKEND="sim", ORBELLINA_SIMSCANNER=self.scanners("feeder-three-sheets.plist"))
        else:
            sane = os.path.join(self.out, "sane")
            os.makedirs(sane)
            with open(os.path.join(sane, "dll.conf"), "w") as f:
                f.write("test\n")
            with open(os.path.join(sane, "test.conf"), "w") as f:
                f.write("number_of_devices 1\ngeometry_max 300.0\n")
            env.update(ORBELLINA_SCANNER_BACKEND="sane", SANE_CONFIG_DIR=sane)
        self.env = env
        self.program = None
        self.lines_read = 0
        self.lines = []
        self.first_main = None
        # Answers of a case's own, before the usual ones: a dialog id or a
        # part of the window's C++ type -> a function of the window's line.
        self.answers = {}
        # Pictures of what a case looks at (ImageMagick's import), in the
        # case's folder unless a folder is given.
        self.shots = (args.shots or args.out) if shutil.which("import") else None

    def scanners(self, name, sheets=1):
        """The simulated scanners of a resource file, quick, `sheets` in each feeder."""
        with open(os.path.join(self.args.source, "resources/simscanner", name), "rb") as f:
            scanners = plistlib.load(f)
        quick = {"appear": 0.02, "open": 0.02, "ready": 0.02, "warmUp": 0.05, "close": 0.01, "select": 0.01,
                 "message": 0.01, "pageOverhead": 0.02}
        for device in scanners["devices"]:
            device["timing"] = dict(quick)
            for unit in device.get("units", []):
                if "sheets" in unit:
                    unit["sheets"] = sheets
        path = os.path.join(self.out, "scanners-" + name)
        with open(path, "wb") as f:
            plistlib.dump(scanners, f)
        return path

    # ---- the program

    def start(self, extra_env=None, probe=None):
        env = dict(self.env, **(extra_env or {}))
        if probe:
            env["ORBELLINA_UI_PROBE"] = probe
        log = open(os.path.join(self.out, "orbellina.log"), "a")
        return subprocess.Popen([self.args.orbellina], env=env, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)

    def launch(self, extra_env=None, limit=LIMIT):
        """Starts the program and waits (at most limit s) for its main window,
        ready for clicks. Each start writes a probe file of its own."""
        self.starts += 1
        self.probe = os.path.join(self.out, f"probe-{self.starts}.jsonl")
        self.lines, self.lines_read, self.first_main = [], 0, None
        self.program = self.start(extra_env, self.probe)
        wait_until("the main window", lambda: self.windows(MAIN, "shown"), limit=limit, alive=self.alive)
        # A device refresh shows a progress window first, or runs beside the
        # main window while its scanner list says it is looking; the buttons
        # take clicks once the progress window has closed and the look ended.
        wait_until("the start's progress window to close", lambda: self.open_windows() == [MAIN], alive=self.alive)
        main = wait_until("the look for scanners to end",
                          lambda: [o for o in [self.latest(MAIN)] if o and not o.get("looking", False)],
                          limit=limit, alive=self.alive)[0]
        # The window grew with the scanners' page: the X server has it so.
        wait_until("the main window's size on the screen",
                   lambda: tuple(self.display.geometry(main["window"])[2:4]) == tuple(main["rect"][2:]),
                   alive=self.alive)
        if self.first_main is None:
            self.first_main = main
        return main

    def alive(self):
        if self.program is not None and self.program.poll() is not None:
            raise Failure(f"orbellina ended (exit {self.program.returncode}) while the session waited")

    def ended(self, limit=LIMIT):
        """Waits for the program to end; its exit code."""
        limit *= TIME_SCALE
        try:
            return self.program.wait(limit)
        except subprocess.TimeoutExpired:
            raise Failure(f"orbellina still runs {limit} s later")

    def nothing_left(self):
        """After the end: no lock or process-id file, no socket of ours."""
        left = []
        for folder, _, files in os.walk(self.home):
            left += [os.path.join(folder, f) for f in files if f.startswith((".LOCK_", ".PID_"))]
        sock = os.path.join(self.runtime, "orbellina", "com.vessa.orbellina.sock")
        if os.path.exists(sock):
            left.append(sock)
        if left:
            raise Failure("left behind: " + ", ".join(left))

    def stop_everything(self):
        """Ends what this session started: the program and the agent it switched on."""
        mine = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if ("XDG_RUNTIME_DIR=" + self.runtime).encode() + b"\0" in f.read():
                        mine.append(int(pid))
            except OSError:
                pass
        for pid in mine:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.runtime, ignore_errors=True)

    # ---- the probe

    def read(self):
        if self.probe is None:
            return self.lines
        try:
            with open(self.probe) as f:
                f.seek(0)
                text = f.read()
        except FileNotFoundError:
            return self.lines
        complete = text.splitlines()
        if text and not text.endswith("\n"):
            complete = complete[:-1]
        for line in complete[self.lines_read:]:
            self.lines.append(json.loads(line))
        self.lines_read = len(complete)
        return self.lines

    def windows(self, dialog=None, event=None, cls=None):
        """Lines of the probe; cls matches the Qt class or the C++ type."""
        return [o for o in self.read() if (dialog is None or o["dialog"] == dialog) and
                (event is None or o["event"] == event) and
                (cls is None or cls in o["class"] or cls in o.get("type", ""))]

    def open_state(self):
        """The windows shown and not closed (menus aside): X window -> its latest line."""
        state = {}
        for index, o in enumerate(self.read()):
            if o["class"] == "QMenu":
                continue
            if o["event"] == "closed":
                state.pop(o["window"], None)
            else:
                # "shown": the index of the line that showed the window.
                shown = index if o["event"] == "shown" else state.get(o["window"], {}).get("shown", index)
                state[o["window"]] = dict(o, index=index, shown=shown)
        return state

    def open_windows(self):
        return [o["dialog"] for o in self.open_state().values()]

    def latest(self, dialog=None, cls=None):
        found = None
        for o in self.windows(dialog=dialog, cls=cls):
            found = o if o["event"] != "closed" else None
        return found

    def control(self, line, control):
        for c in line["controls"]:
            if c["id"] == control:
                return c
        raise Failure(f"{line.get('type', line['class'])} {line['dialog']} shows no control {control}: "
                      f"{[c['id'] for c in line['controls']]}")

    def click(self, line, control, check_enabled=True):
        c = self.control(line, control)
        if check_enabled and not c["enabled"]:
            raise Failure(f"control {control} of {line['dialog']} is disabled")
        self.click_rect(c["rect"], line)

    def click_rect(self, rect, line=None):
        """Clicks the middle of a rectangle of the probe. Inside a window it is
        taken relative to where the X server has the window now (the window
        manager may have moved it since the probe's line)."""
        x, y, w, h = rect
        if line is not None and line["class"] != "QMenu":
            now = self.display.geometry(line["window"])
            x += now[0] - line["rect"][0]
            y += now[1] - line["rect"][1]
        self.display.xdotool("mousemove", x + w // 2, y + h // 2, "click", 1)

    def keys(self, window, *keys):
        self.display.xdotool("windowactivate", "--sync", window)
        self.display.xdotool("key", "--clearmodifiers", *keys)

    def menu(self, title, tag):
        """Chooses an item of the main window's menu bar by its tag."""
        main = self.latest(MAIN)
        bar = [m for m in main.get("menus", []) if m["title"] == title]
        if not bar:
            raise Failure(f"the main window has no menu {title!r}: {[m['title'] for m in main.get('menus', [])]}")
        popups = len(self.windows(cls="QMenu", event="shown"))
        self.click_rect(bar[0]["rect"], main)
        popup = wait_until(f"the menu {title}", lambda: self.windows(cls="QMenu", event="shown")[popups:],
                           alive=self.alive)[-1]
        items = [i for i in popup["items"] if i["tag"] == tag]
        if not items or not items[0]["enabled"]:
            raise Failure(f"the menu {title} has no enabled item {tag}: {popup['items']}")
        self.click_rect(items[0]["rect"])

    # ---- checks of the main window

    def check_main(self, line, why):
        """The main window shows its page, its buttons and its first size."""
        ids = {c["id"] for c in line["controls"]}
        missing = [b for b in FUNCTION_BUTTONS if b not in ids]
        first = self.first_main["rect"]
        if missing or line["rect"][2:] != first[2:]:
            raise Failure(f"{why}: the main window is {line['rect'][2]} x {line['rect'][3]} (first "
                          f"{first[2]} x {first[3]}) and lacks the buttons {missing}; it shows "
                          f"{sorted(ids)[:20]}")
        x, y, w, h, state = self.display.geometry(line["window"])
        if (w, h) != tuple(first[2:]) or state != "IsViewable":
            raise Failure(f"{why}: on the screen the main window is {w} x {h} ({state}), first {first[2]} x {first[3]}")

    def handoffs(self):
        try:
            with open(self.handoff) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    # ---- one function as a person runs it

    def run_function(self, button):
        """Clicks a function button, answers what the function shows, and waits
        until the main window takes clicks again after the last of those
        windows closed. Returns the hand-offs the function made."""
        main = self.latest(MAIN)
        start = len(self.read())
        handed = len(self.handoffs())
        self.click(main, button)
        if button in WINDOW_FUNCTIONS:
            # The click's work ends once the function's window was asked for;
            # the function ends with that window.
            wait_until(f"the window of function {button}",
                       lambda: [o for o in self.read()[start:] if o["event"] == "shown" and
                                WINDOW_FUNCTIONS[button] in o.get("type", "")], alive=self.alive)
        answered = set()
        end = time.monotonic() + 2 * LIMIT * TIME_SCALE
        while True:
            self.alive()
            lines = self.read()
            state = self.open_state()
            others = [o for w, o in state.items() if w != main["window"]]
            if not others:
                last_other = max([i for i in range(start, len(lines)) if lines[i]["window"] != main["window"]],
                                 default=start)
                ready = [i for i in range(start, len(lines)) if lines[i]["window"] == main["window"] and
                         lines[i]["event"] == "updated" and not lines[i].get("busy", True)]
                # The stitch window's end leaves the main window as it was;
                # its pages are handed off after it closed.
                if ready and (ready[-1] > last_other or (button == 3306 and len(self.handoffs()) > handed)):
                    return self.handoffs()[handed:]
            # Each showing of a window is answered once, also when a line
            # of a change has followed its "shown" line meanwhile.
            for o in others:
                if o["shown"] not in answered:
                    answered.add(o["shown"])
                    self.answer(o)
            if time.monotonic() > end:
                x, y, w, h, _ = self.display.geometry(main["window"])
                raise Failure(f"function {button} did not end; open: "
                              f"{[(o['dialog'], o.get('type')) for o in others]}; the main window on the "
                              f"screen is {w} x {h} (first {self.first_main['rect'][2]} x "
                              f"{self.first_main['rect'][3]})")
            time.sleep(0.05)

    def answer(self, o):
        """Answers a window a function shows, as a person would."""
        for key, how in self.answers.items():
            if o["dialog"] == key or (isinstance(key, str) and key in o.get("type", "")):
                return how(o)
        if o["dialog"] == PROGRESS:
            return                             # it ends by itself
        if o["dialog"] == 8117:                # the automatic-scan note: OK
            self.click(o, 1)
        elif o["dialog"] == 8124:              # another page? Finish
            self.click(o, 2)
        elif o["dialog"] == 3327:              # check the pages before saving: OK
            self.click(o, 1)
        elif "Kelvo_DlgPreference" in o.get("type", ""):
            self.click(o, 1)                   # the preferences: OK
        elif "Kelvo_DlgImageMerge" in o.get("type", ""):
            self.stitch(o)
        elif "WindowWidget" in o.get("type", ""):  # the driver's own window: closed by the window manager
            self.keys(o["window"], "alt+F4")
        elif not o["controls"]:                # a message box: its default button
            self.keys(o["window"], "Return")
        else:
            raise Failure(f"a window the session does not know: {json.dumps(o)[:400]}")

    def named(self, line, name):
        """A named button or label of a window without control ids."""
        part = line.get("named", {}).get(name)
        if part is None:
            raise Failure(f"{line.get('type', line['class'])} {line['title']!r} shows no {name!r}: "
                          f"{sorted(line.get('named', {}))}")
        return part

    def now(self, window):
        """The latest line of a window that is open, or None."""
        return self.open_state().get(window)

    def driver_scan(self, o):
        """In the driver's own window: Scan once it can, wait for the page,
        then close the window as a person does (the window manager)."""
        window = o["window"]
        line = wait_until("the driver's Scan button", lambda: [
            l for l in [self.now(window)] if l and self.named(l, "scan")["enabled"]], alive=self.alive)[0]
        self.click_rect(self.named(line, "scan")["rect"], line)

        def ended():
            l = self.now(window)
            status = self.named(l, "status")["text"] if l else ""
            if status.startswith(("The scan failed", "The scan was cancelled", "The scanner")):
                raise Failure(f"the driver's window says {status!r}")
            return l and status == "Scanned." and self.named(l, "scan")["enabled"]
        wait_until("the driver's scan to end", ended, alive=self.alive)
        self.keys(window, "alt+F4")

    def stitch(self, window):
        """Scans the two parts of a stitch and saves the joined page: each
        step's button is pressed once the window has enabled it."""
        for step in (8014, 8015, 8013):
            line = wait_until(f"the stitch's step {step}", lambda: [
                o for o in [self.open_state().get(window["window"])] if o and PROGRESS not in self.open_windows() and
                self.control(o, step)["enabled"]], alive=self.alive)[0]
            self.click(line, step)


# ---- the cases

def case_functions(s, buttons):
    """Each function button twice in a row; the main window stays itself and
    the files arrive (or, for a function that fails, its message is answered)."""
    s.launch()
    s.check_main(s.first_main, "at the start")
    for button in buttons:
        for turn in (1, 2):
            why = f"after function {button} (turn {turn})"
            handed = s.run_function(button)
            s.check_main(s.latest(MAIN), why)
            for h in handed:
                for path in h["paths"]:
                    if not os.path.isfile(path) or os.path.getsize(path) == 0:
                        raise Failure(f"{why}: {path} was handed off but is not there")
            if button in (3301, 3302, 3303, 3336, 3337, 3307, 3306) and not handed:
                raise Failure(f"{why}: no file was handed off")
            print(f"session: function {button} turn {turn}: {[p for h in handed for p in h['paths']]}")
    quit_with_keys(s)


def quit_with_keys(s, again=False):
    """Ctrl+Q ends the program with 0 and leaves nothing behind. again: a
    start may still run (the quit is refused then), and the person presses
    Ctrl+Q again while the program runs."""
    main = s.latest(MAIN)
    end = time.monotonic() + LIMIT * TIME_SCALE
    clicked = False
    while True:
        s.keys(main["window"], "ctrl+q")
        try:
            code = s.program.wait((2 if again else 5 if not clicked else 20) * TIME_SCALE)
            break
        except subprocess.TimeoutExpired:
            if not clicked and not again:
                # Known fault: after some functions the toolkit keeps no
                # active window although the window system gives the main
                # window the keyboard, and its shortcuts stay dead until a
                # click. A person clicks into the window and presses again
                # (here its empty bottom-right corner).
                print("session: Ctrl+Q needed a click into the window first")
                x, y, w, h = main["rect"]
                s.display.xdotool("mousemove", x + w - 6, y + h - 6, "click", 1)
                clicked = True
                continue
            if not again or time.monotonic() > end:
                raise Failure("Ctrl+Q did not end orbellina")
    if code != 0:
        raise Failure(f"Ctrl+Q ended orbellina with {code}")
    s.nothing_left()


def case_menus(s):
    """About and Preferences from the menus and their keys, the window menu's
    minimise, a second start that brings the window back, then Ctrl+Q."""
    main = s.launch()
    titles = [m["title"] for m in main.get("menus", [])]
    if titles != ["Orbellina", "Edit", "Window"]:
        raise Failure(f"the main window's menus are {titles}")
    if "_NET_WM_WINDOW_TYPE_NORMAL" not in s.display.prop(main["window"], "_NET_WM_WINDOW_TYPE") or \
            "_NET_WM_WINDOW_TYPE_DIALOG" in s.display.prop(main["window"], "_NET_WM_WINDOW_TYPE"):
        raise Failure("the main window is not a normal window: " + s.display.prop(main["window"], "_NET_WM_WINDOW_TYPE"))
    if "Icon (" not in s.display.prop(main["window"], "_NET_WM_ICON")[:200]:
        raise Failure("the main window has no icon")
    if '"com.vessa.Orbellina"' not in s.display.prop(main["window"], "WM_CLASS"):
        raise Failure("the main window's class is " + s.display.prop(main["window"], "WM_CLASS"))
    s.menu("Orbellina", 1000)
    about = wait_until("the About box", lambda: s.windows(ABOUT, "shown"), alive=s.alive)[-1]
    version = s.control(about, 8023)["text"]
    if s.args.version not in version:
        raise Failure(f"the About box says {version!r}, not the version {s.args.version}")
    s.click(about, 1)
    wait_until("the About box to close", lambda: ABOUT not in s.open_windows(), alive=s.alive)
    for how in ("menu", "keys"):
        shown = len(s.windows(cls="Kelvo_DlgPreference", event="shown"))
        if how == "menu":
            s.menu("Orbellina", 1001)
        else:
            s.keys(main["window"], "ctrl+comma")
        prefs = wait_until(f"the preferences ({how})",
                           lambda: s.windows(cls="Kelvo_DlgPreference", event="shown")[shown:], alive=s.alive)[-1]
        s.click(prefs, 1)
        wait_until("the preferences to close", lambda: s.open_windows() == [MAIN], alive=s.alive)
    s.check_main(s.latest(MAIN), "after About and the preferences")
    # Ctrl+M minimises; a second start brings the window back and ends.
    s.keys(main["window"], "ctrl+m")
    wait_until("the main window to be minimised", lambda: "Iconic" in s.display.prop(main["window"], "WM_STATE"))
    second = s.start()
    try:
        code = second.wait(LIMIT)
    except subprocess.TimeoutExpired:
        raise Failure("the second start still runs")
    if code != 0:
        raise Failure(f"the second start ended with {code}")
    wait_until("the main window to come back", lambda: "Normal" in s.display.prop(main["window"], "WM_STATE") and
               s.display.geometry(main["window"])[4] == "IsViewable")
    wait_until("the main window to be the active one",
               lambda: s.display.x(["xdotool", "getactivewindow"]).strip() == str(main["window"]))
    # The reopen runs a start of its own, during which a quit is refused.
    quit_with_keys(s, again=True)


def case_quit(s):
    """Ctrl+Q, the title bar's close button and Escape each end the program,
    with nothing left behind; a start after each shows the main window; the
    X server's end ends it too."""
    for how in ("ctrl+q", "close button", "escape"):
        main = s.launch()
        if how == "ctrl+q":
            s.keys(main["window"], "ctrl+q")
        elif how == "escape":
            s.keys(main["window"], "Escape")
        else:
            x, y, w, h, _ = s.display.geometry(main["window"])
            # The close button at the right end of openbox's title bar.
            s.display.xdotool("mousemove", x + w - 10, y - 11, "click", 1)
        code = s.ended(20)
        if code != 0:
            raise Failure(f"{how} ended orbellina with {code}")
        s.nothing_left()
        print(f"session: {how} ended the program")
    # A start after the last quit shows the window at once. Then the X
    # server goes away, as at the end of a desktop session: the program ends
    # and leaves nothing behind.
    s.launch(limit=15)
    s.display.xvfb.terminate()
    code = s.ended(20)
    if code != 1:
        raise Failure(f"the end of the X server ended orbellina with {code}, not 1")
    s.nothing_left()
    print("session: the end of the X server ended the program")


def case_sigterm(s):
    """SIGTERM while a message box waits for its answer (a paper jam at the
    second sheet): the program ends within the bound of an interrupt (300 s of
    a clock that runs 60 times faster here), with exit code 1 once it gives
    up; no process, lock or socket stays."""
    s.env["ORBELLINA_SIMSCANNER"] = s.scanners("feeder-jam-at-page-2.plist", sheets=3)
    s.launch({"ORBELLINA_CLOCK_SCALE": "60"})
    s.click(s.latest(MAIN), 3303)
    box = wait_until("the jam's message box", lambda: [o for o in s.windows(event="shown")
                                                       if not o["controls"] and o["dialog"] == 0],
                     alive=s.alive)[-1]
    print(f"session: message box {box.get('texts')}")
    began = time.monotonic()
    s.program.send_signal(signal.SIGTERM)
    code = s.ended(40)
    took = time.monotonic() - began
    if code not in (1, 130):
        raise Failure(f"after SIGTERM orbellina ended with {code}")
    s.nothing_left()
    print(f"session: SIGTERM ended the program in {took:.1f} s with {code}")


def case_sane(s):
    """The main window on sane-backends' test device: one Document scan."""
    s.launch()
    handed = s.run_function(3303)
    s.check_main(s.latest(MAIN), "after a Document scan on the test device")
    if not handed:
        raise Failure("the Document scan handed nothing off")
    quit_with_keys(s)


def case_preferences_wheel(s):
    """The mouse wheel turned over each pop-up and slider of the preferences'
    first page changes none of them (only the focused control takes the
    wheel; the page scrolls): opened again, the preferences show the same."""
    s.launch()

    def open_preferences():
        shown = len(s.windows(cls="Kelvo_DlgPreference", event="shown"))
        s.click(s.latest(MAIN), 3632)
        return wait_until("the preferences", lambda: s.windows(cls="Kelvo_DlgPreference", event="shown")[shown:],
                          alive=s.alive)[-1]

    def close_preferences():
        s.click(s.latest(cls="Kelvo_DlgPreference"), 1)
        wait_until("the preferences to close", lambda: s.open_windows() == [MAIN], alive=s.alive)

    def values(line):
        return {c["id"]: c["text"] for c in line["controls"] if c["type"] in (3424, 3425)}

    prefs = open_preferences()
    before = values(prefs)
    wheeled = [c for c in prefs["controls"] if c["type"] in (3424, 3425, 3432)]
    if len(before) < 3 or not [c for c in wheeled if c["type"] == 3432]:
        raise Failure(f"the preferences' page shows too few pop-ups and sliders: {prefs['controls']}")
    x, y, _, _, _ = s.display.geometry(prefs["window"])
    for c in wheeled:
        cx, cy, w, h = c["rect"]
        at = (cx + x - prefs["rect"][0] + w // 2, cy + y - prefs["rect"][1] + h // 2)
        s.display.xdotool("mousemove", *at)
        s.display.xdotool("click", "--repeat", "3", "--delay", "30", "5")
        s.display.xdotool("click", "--repeat", "3", "--delay", "30", "4")
    # The last turn's events, and any change they would have made, are done
    # once a probe line of the window has come after them.
    time.sleep(0.5)
    now = values(s.latest(cls="Kelvo_DlgPreference"))
    close_preferences()
    again = values(open_preferences())
    close_preferences()
    for what, seen in (("after the wheel", now), ("opened again", again)):
        if seen != before:
            changed = {k: (before.get(k), seen.get(k)) for k in set(before) | set(seen) if before.get(k) != seen.get(k)}
            raise Failure(f"the wheel changed settings ({what}): {changed}")
    print(f"session: the wheel over {len(wheeled)} controls changed none of {sorted(before)}")
    quit_with_keys(s)


# The first bytes of the formats a page is handed off in.
MAGIC = {b"\xff\xd8\xff": "JPEG", b"%PDF-": "PDF", b"II*\x00": "TIFF", b"MM\x00*": "TIFF", b"\x89PNG": "PNG"}


def page_format(path, why):
    """The format of a handed-off page file; fails unless it is there, not
    empty, and a format a viewer or a mail attachment takes."""
    try:
        with open(path, "rb") as f:
            head = f.read(8)
    except OSError as e:
        raise Failure(f"{why}: {path} was handed off but cannot be read: {e}")
    for magic, name in MAGIC.items():
        if head.startswith(magic) and os.path.getsize(path) > 100:
            return name
    raise Failure(f"{why}: {path} is not a page file ({head!r})")


def files_below(folder):
    return {os.path.join(d, f) for d, _, files in os.walk(folder) for f in files}


# The cases below end with their checks; the quit has cases of its own.

def case_driver(s):
    """The driver function from the main window: the scanner's own window
    opens, its Scan button scans a page, the window is closed as a person
    closes it, and the page arrives as a file; the main window stays itself."""
    s.answers["WindowWidget"] = s.driver_scan
    s.launch()
    handed = s.run_function(3305)
    s.check_main(s.latest(MAIN), "after the driver's scan")
    paths = [p for h in handed for p in h["paths"]]
    if not paths:
        raise Failure(f"the driver's scan handed nothing off: {s.handoffs()}")
    formats = [page_format(p, "after the driver's scan") for p in paths]
    shown = [o for o in s.windows(event="shown") if "WindowWidget" in o.get("type", "")]
    print(f"session: the driver's window {shown[0]['title']!r} scanned {paths} ({formats})")


def case_mail(s):
    """The e-mail function hands its file to the desktop's mail program
    (xdg-email --attach, in a format a message can carry); with no mail
    program a box says so in a sentence and the file is shown in the file
    manager. The desktop's tools are stand-ins that log their arguments."""
    tools = os.path.join(s.out, "desktop-tools")
    log = os.path.join(s.out, "desktop.log")
    os.makedirs(tools)

    def tool(name, body):
        path = os.path.join(tools, name)
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(path, 0o755)

    for name in ("xdg-email", "xdg-open"):
        tool(name, f'printf "%s\\n" "{name} $*" >> "{log}"')
    tool("xdg-mime", "echo mailer.desktop")
    del s.env["ORBELLINA_WORKSPACE"]
    # No session bus: the file manager is reached through xdg-open.
    s.env.update(PATH=tools + ":" + s.env.get("PATH", "/usr/bin:/bin"),
                 DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(s.out, "no-bus"))

    def logged(word, after):
        def lines():
            try:
                with open(log) as f:
                    return [l.split() for l in f.read().splitlines()[after:] if l.startswith(word + " ")]
            except FileNotFoundError:
                return []
        return wait_until(f"{word} to be called", lines, limit=10, alive=s.alive)

    s.launch()
    pictures = os.path.join(s.home, "Pictures")
    s.run_function(3337)
    s.check_main(s.latest(MAIN), "after the e-mail function")
    mail = logged("xdg-email", 0)
    args = mail[0][1:]
    attached = [args[i + 1] for i in range(0, len(args) - 1, 2) if args[i] == "--attach"]
    if not attached or len(attached) * 2 != len(args):
        raise Failure(f"xdg-email was called with {args}")
    formats = [page_format(p, "the e-mail's attachment") for p in attached]
    print(f"session: xdg-email --attach {attached} ({formats})")

    # The desktop now has no mail program.
    tool("xdg-mime", "exit 0")
    before = files_below(pictures)
    boxes = len(s.windows(event="shown"))
    with open(log) as f:
        calls = len(f.read().splitlines())
    s.run_function(3337)
    s.check_main(s.latest(MAIN), "after the e-mail function without a mail program")
    told = [t for o in s.windows(event="shown")[boxes:] if not o["controls"] for t in o.get("texts", [])
            if "e-mail program" in t]
    if not told or not told[0].rstrip().endswith("."):
        raise Failure(f"no sentence about the missing mail program: "
                      f"{[o.get('texts') for o in s.windows(event='shown')[boxes:]]}")
    new = sorted(files_below(pictures) - before)
    shown = logged("xdg-open", calls)
    if not new or [os.path.dirname(p) for p in new] != [shown[0][1]] * len(new):
        raise Failure(f"the new files {new} are not shown in the file manager: {shown}")
    with open(log) as f:
        if [l for l in f.read().splitlines()[calls:] if l.startswith("xdg-email")]:
            raise Failure("xdg-email was called without a mail program")
    print(f"session: without a mail program: {told[0]!r}; xdg-open {shown[0][1]}")


def case_save_cancel(s):
    """The save dialog after a scan, cancelled: the question stands in front
    of it (the active window, over the dialog) and says that the scanned pages
    will be deleted; Keep Pages keeps the dialog and its pages, Delete Pages
    closes it, and no page stays anywhere."""
    s.launch()
    # The preferences: check the pages before saving (Auto Scan's page).
    s.click(s.latest(MAIN), 3632)
    prefs = wait_until("the preferences", lambda: s.windows(cls="Kelvo_DlgPreference", event="shown"),
                       alive=s.alive)[-1]
    box = s.control(prefs, 3609)
    # Its row is wider than its box and text: a person clicks the box.
    s.click_rect([box["rect"][0], box["rect"][1], 20, box["rect"][3]], prefs)
    time.sleep(0.2)
    s.click(s.latest(cls="Kelvo_DlgPreference"), 1)
    wait_until("the preferences to close", lambda: s.open_windows() == [MAIN], alive=s.alive)
    before = files_below(s.home)
    seen = {}

    def question(save, answer):
        shown = len(s.windows(event="shown"))
        cancel = [c for c in save["controls"] if c["text"] == "Cancel"]
        if not cancel:
            raise Failure(f"the save dialog has no Cancel: {[(c['id'], c['text']) for c in save['controls']]}")
        s.click(save, cancel[0]["id"])
        box = wait_until("the question", lambda: [o for o in s.windows(event="shown")[shown:]
                                                  if o["window"] != save["window"]], alive=s.alive)[0]
        text = " ".join(box.get("texts", []))
        if "Cancel saving?" not in text or "deleted" not in text:
            raise Failure(f"the question says {text!r}")
        active = wait_until("the question to be the active window", lambda: [
            w for w in [s.display.x(["xdotool", "getactivewindow"]).strip()] if w == box["window"]], limit=10)
        owner = s.display.prop(box["window"], "WM_TRANSIENT_FOR")
        if int(owner.rsplit(None, 1)[-1], 16) != int(save["window"]):
            raise Failure(f"the question stands over {owner}, not over the save dialog {save['window']}")
        buttons = {part["text"]: part for name, part in box.get("named", {}).items() if name.startswith("button")}
        if answer not in buttons:
            raise Failure(f"the question offers {sorted(buttons)}")
        s.click_rect(buttons[answer]["rect"], box)
        wait_until("the question to close", lambda: box["window"] not in s.open_state(), alive=s.alive)
        seen.setdefault("texts", []).append((text, sorted(buttons), active))

    def cancel_twice(save):
        pages = {p for p in files_below(s.home) - before if not os.path.basename(p).startswith(".")}
        if not pages:
            raise Failure("the save dialog shows, but no scanned page is in a file")
        question(save, "Keep Pages")
        time.sleep(0.2)
        if save["window"] not in s.open_state() or not pages <= files_below(s.home):
            raise Failure(f"Keep Pages did not keep the dialog and its pages: "
                          f"{sorted(files_below(s.home) - before)} of {sorted(pages)}")
        question(s.now(save["window"]), "Delete Pages")
        seen["pages"] = sorted(pages)

    s.answers[3327] = cancel_twice
    handed = s.run_function(3301)
    s.check_main(s.latest(MAIN), "after the save dialog was cancelled")
    if "pages" not in seen:
        raise Failure("the save dialog did not show")
    # The settings folder may be written meanwhile; no page may stay anywhere else.
    settings = os.path.join(s.home, ".config") + os.sep
    left = sorted(p for p in files_below(s.home) - before if not p.startswith(settings))
    if handed or left:
        raise Failure(f"after Delete Pages: handed off {handed}, left {left}")
    print(f"session: the question {seen['texts'][0][0]!r} {seen['texts'][0][1]}; the pages "
          f"{[os.path.basename(p) for p in seen['pages']]} were kept, then deleted")


def choose_scanner(s, name):
    """Chooses a scanner in the main window's list as a person does: the list
    opens, the scanner's name is typed, Return. A message the change shows is
    answered. Returns the main window's line once the change has ended; fails
    unless the list then shows the scanner."""
    main = s.latest(MAIN)
    start = len(s.read())
    s.click(main, 3592)
    time.sleep(0.3)                        # settling: the list opens
    s.display.xdotool("type", "--delay", "20", name)
    s.display.xdotool("key", "Return")
    answered = set()

    def ended():
        state = s.open_state()
        for o in state.values():
            if o["window"] != main["window"] and o["shown"] not in answered:
                answered.add(o["shown"])
                s.answer(o)
        if len(state) > 1:
            return None
        done = [o for o in s.read()[start:] if o["window"] == main["window"] and o["event"] == "updated" and
                not o.get("busy", True)]
        return done[-1] if done else None
    wait_until(f"the change to {name}", ended, alive=s.alive)
    time.sleep(0.3)                        # settling: a line of a later change
    line = s.latest(MAIN)
    shown = s.control(line, 3592)["text"]
    if not shown.startswith(name):
        raise Failure(f"{name} was chosen in the scanner list, which shows {shown!r}")
    return line


def press_scanner_button(s, scanner, page_byte):
    """The scanner's button, pressed: the agent's launcher hands the press to
    the running program."""
    result = run([s.args.button, scanner, str(page_byte)], env=s.env)
    if result.returncode != 0:
        raise Failure(f"the press of {scanner}'s button did not reach the program: {result.stdout.strip()}")


def pdf_page_size(path):
    """(width, height) in points of a PDF's first page, read by pdfinfo."""
    info = run(["pdfinfo", path]).stdout
    for line in info.splitlines():
        if line.startswith("Page size:"):
            words = line.split()
            return float(words[2]), float(words[4])
    raise Failure(f"pdfinfo reads no page size in {path}: {info.strip()}")


def buttons_tab(s, missing):
    """The scanner with buttons chosen in the main window, the preferences
    opened: their line and the scanner buttons' tab (a Failure saying
    `missing` when there is none)."""
    choose_scanner(s, "Vessa ZA540")
    s.click(s.latest(MAIN), 3632)
    prefs = wait_until("the preferences", lambda: s.windows(cls="Kelvo_DlgPreference", event="shown"),
                       alive=s.alive)[-1]
    tab = [t for t in prefs.get("tools", []) if t["text"] == "Scanner buttons"]
    if not tab:
        raise Failure(f"{missing}: {prefs.get('tools')}")
    return prefs, tab[0]


def case_copy_page_setup(s):
    """The copy button's settings as a person sets them up: the scanner with
    buttons chosen in the main window, Settings..., the scanner buttons' tab,
    its Copy page. Printer... opens the print dialog over the preferences;
    Page Setup... opens the page setup over them, landscape, OK. The copy
    button pressed on the scanner then prints a landscape page (the virtual
    PDF printer, read back with pdfinfo)."""
    printed = os.path.join(s.out, "printed")
    s.env["ORBELLINA_PRINTER"] = "pdf:" + printed
    # The scanners are known from an earlier start, their buttons with them.
    s.launch()
    quit_with_keys(s)
    s.launch()
    prefs, tab = buttons_tab(s, "the preferences have no tab of the scanner buttons")
    s.click_rect(tab["rect"], prefs)
    line = wait_until("the scanner buttons' list", lambda: [
        o for o in [s.latest(cls="Kelvo_DlgPreference")] if o and [
            r for r in s.control(o, 8032).get("rows", []) if r["text"] == "Scanner Button: Copy"]], alive=s.alive)[0]
    row = [r for r in s.control(line, 8032)["rows"] if r["text"] == "Scanner Button: Copy"][0]
    s.click_rect(row["rect"], line)
    page = wait_until("the copy button's page", lambda: [
        o for o in [s.latest(cls="Kelvo_DlgPreference")] if o and o["dialog"] == 3317], alive=s.alive)[0]
    texts = {c["id"]: c["text"] for c in page["controls"]}
    if texts.get(3628) != "Printer\u2026" or texts.get(3627) != "Page Setup\u2026":
        raise Failure(f"the copy button's page has no Printer\u2026 and Page Setup\u2026 buttons: {texts}")
    if s.shots:
        run(["import", "-window", "root", os.path.join(s.shots, "copy-page.png")], env=s.display.env)

    def sheet(button, kind):
        """Clicks a print button of the page; the sheet it opens, standing
        over the preferences."""
        shown = len(s.windows(event="shown"))
        s.click(s.latest(cls="Kelvo_DlgPreference"), button)
        o = wait_until(f"the {kind}", lambda: [o for o in s.windows(event="shown")[shown:] if kind in o["type"]],
                       alive=s.alive)[0]
        owner = s.display.prop(o["window"], "WM_TRANSIENT_FOR")
        if int(owner.rsplit(None, 1)[-1], 16) != int(page["window"]):
            raise Failure(f"the {kind} stands over {owner}, not over the preferences {page['window']}")
        if s.shots:
            run(["import", "-window", "root", os.path.join(s.shots, kind + ".png")], env=s.display.env)
        return o

    def closed(o):
        wait_until(f"the {o['type']} to close", lambda: o["window"] not in s.open_state(), alive=s.alive)

    printer = sheet(3628, "QPrintDialog")
    s.keys(printer["window"], "Escape")
    closed(printer)
    setup = sheet(3627, "QPageSetupDialog")
    # A radio button takes a click on its circle or text, not on the rest of its row.
    landscape = s.named(setup, "landscape")["rect"]
    s.click_rect([landscape[0], landscape[1], 20, landscape[3]], setup)
    time.sleep(0.2)                        # settling: the radio button takes the click
    if s.shots:
        run(["import", "-window", "root", os.path.join(s.shots, "page-setup-landscape.png")], env=s.display.env)
    s.keys(setup["window"], "Return")
    closed(setup)
    s.click(s.latest(cls="Kelvo_DlgPreference"), 1)
    wait_until("the preferences to close", lambda: s.open_windows() == [MAIN], alive=s.alive)

    # The copy button on the scanner (push page byte 1).
    press_scanner_button(s, "Vessa ZA540 USB", 1)
    answered = set()

    def job():
        for o in s.open_state().values():
            if o["window"] != s.first_main["window"] and o["shown"] not in answered:
                answered.add(o["shown"])
                s.answer(o)
        found = sorted(f for f in (os.listdir(printed) if os.path.isdir(printed) else []) if f.endswith(".pdf"))
        return found
    jobs = wait_until("the copy to be printed", job, alive=s.alive)
    pdf = os.path.join(printed, jobs[0])
    wait_until("the printed copy to be whole", lambda: run(["pdfinfo", pdf]).returncode == 0, limit=20)
    width, height = pdf_page_size(pdf)
    if not width > height:
        raise Failure(f"the copy after a landscape page setup is printed {width} x {height} pt: not landscape")
    print(f"session: page setup landscape; the copy button printed {jobs[0]} on a {width:g} x {height:g} pt page")

def case_buttons_first_start(s):
    """A first start in a fresh home: the main window opens while the scanners
    are looked for, and the multifunction scanner's test scan ends after it is
    listed. Once its findings are stored, without a restart, its settings show
    the scanner buttons' tab."""
    import plistlib
    s.launch()

    def findings():
        for folder, _, files in os.walk(s.home):
            if "KelvConnectDevicesV3.plist" in files:
                with open(os.path.join(folder, "KelvConnectDevicesV3.plist"), "rb") as f:
                    for e in plistlib.load(f):
                        if e.get("modelName", "").startswith("Vessa ZA540") and "cr" in e.get("capabilities", {}):
                            return e
        return None
    wait_until("the test scan's findings", findings, alive=s.alive)
    buttons_tab(s, "after the first start's test scan the preferences have no scanner buttons' tab")
    print("session: the first start's test scan ended; the preferences show the scanner buttons' tab")


CASES = {
    "buttons-first-start": case_buttons_first_start,
    "functions-auto-photo": lambda s: case_functions(s, [3301, 3302]),
    "functions-document-ocr": lambda s: case_functions(s, [3303, 3336]),
    "functions-mail-custom": lambda s: case_functions(s, [3337, 3307]),
    "functions-driver-stitch-settings": lambda s: case_functions(s, [3305, 3306, 3632]),
    "menus": case_menus,
    "quit": case_quit,
    "sigterm": case_sigterm,
    "sane": case_sane,
    "preferences-wheel": case_preferences_wheel,
    "driver-sim": case_driver,
    "driver-sane": case_driver,
    "mail": case_mail,
    "save-cancel": case_save_cancel,
    "copy-page-setup": case_copy_page_setup,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--orbellina", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--button", help="x11-button: presses a scanner's button for the running program")
    parser.add_argument("--shots", help="a folder for pictures of what the case looks at")
    args = parser.parse_args()
    for tool in ("Xvfb", "openbox", "xdotool", "xprop", "xwininfo"):
        if shutil.which(tool) is None:
            print(f"session: {tool} is not installed (scripts/install-deps)")
            return 77
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    display = Display(args.out, args.source)
    session = None
    try:
        session = Session(args, display, backend="sane" if "sane" in args.case else "sim")
        CASES[args.case](session)
        print(f"session: {args.case} passed")
        return 0
    except Failure as failure:
        print(f"session: {args.case}: {failure}")
        if session is not None:
            if shutil.which("import"):
                run(["import", "-window", "root", os.path.join(args.out, "failure.png")], env=display.env)
            print("--- probe (last lines)")
            for o in session.read()[-12:]:
                print(json.dumps(o)[:300])
            print("--- orbellina")
            try:
                with open(os.path.join(args.out, "orbellina.log")) as f:
                    print("".join(f.readlines()[-20:]))
            except OSError:
                pass
        return 1
    finally:
        if session is not None:
            session.stop_everything()
        display.close()


if __name__ == "__main__":
    sys.exit(main())
