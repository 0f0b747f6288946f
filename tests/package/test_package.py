"""The Debian package (`make test-package`): its file list and control fields, lintian, the manual
page and desktop entry, the program extracted from it at work with a temporary HOME, and — as
root — installing it, running it from PATH, and removing it without leaving anything behind.

The package comes from the environment variable TAVRIN_DEB (set by `make test-package`)."""

import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))

import ingest_fixtures  # noqa: E402
from harness import Tavrin  # noqa: E402
from test_settings_window import start_xvfb  # noqa: E402

with open(os.path.join(REPO, "CMakeLists.txt")) as _f:
    VERSION = re.search(r"project\(tavrin VERSION (\S+)", _f.read()).group(1)

WEB_DIST = os.path.join(REPO, "packages", "web", "dist")
ICONS = os.path.join(REPO, "resources", "icons")
EXTENSION_ZIP = os.path.join(REPO, "build", "tavrin-extension.zip")

# Build and test tools: none may be a dependency of the package.
TOOLS = {"cmake", "ninja-build", "ccache", "pkg-config", "build-essential", "gcc", "g++", "clang",
         "nodejs", "npm", "python3", "chromium", "xvfb", "ffmpeg", "imagemagick", "curl",
         "nghttp2-client", "hyperfine", "wrk", "nginx-light", "lintian", "help2man", "dpkg-dev"}


def deb():
    path = os.environ.get("TAVRIN_DEB")
    if not path:
        raise unittest.SkipTest("TAVRIN_DEB is not set (run `make test-package`)")
    return os.path.abspath(path)


def run(*args, **kwargs):
    kwargs.setdefault("timeout", 600)
    return subprocess.run(list(args), capture_output=True, text=True, **kwargs)


def member(path):
    """The bytes of one file of the package, e.g. "/usr/share/man/man1/tavrin.1.gz"."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb()], capture_output=True,
                          check=True).stdout
    return subprocess.run(["tar", "-xOf", "-", "." + path], input=data, capture_output=True,
                          check=True).stdout


def field(name):
    return run("dpkg-deb", "-f", deb(), name).stdout.strip()


def entries():
    """The package's data entries: {path: (mode, owner)} with paths like "/usr/bin/tavrin"."""
    out = {}
    for line in run("dpkg-deb", "-c", deb()).stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        path = path.split(" -> ")[0]
        out["/" + path.lstrip("./").rstrip("/")] = (mode, owner)
    out.pop("/", None)
    return out


# The program that decodes media files for tavrin, which finds it at ../libexec/tavrin from itself.
MEDIA_WORKER = "/usr/libexec/tavrin/tavrin-media-worker"


def expected_files():
    files = {"/usr/bin/tavrin", MEDIA_WORKER, "/usr/share/applications/tavrin.desktop",
             "/usr/share/man/man1/tavrin.1.gz", "/usr/share/doc/tavrin/copyright",
             "/usr/share/doc/tavrin/changelog.Debian.gz"}
    for top, _, names in os.walk(WEB_DIST):
        for name in names:
            rel = os.path.relpath(os.path.join(top, name), WEB_DIST)
            files.add("/usr/share/tavrin/web-dist/" + rel)
    for top, _, names in os.walk(ICONS):
        for name in names:
            files.add("/usr/share/icons/" + os.path.relpath(os.path.join(top, name), ICONS))
    if os.path.exists(EXTENSION_ZIP):
        files.add("/usr/share/tavrin/tavrin-extension.zip")
    return files


def help_names():
    """Every flag and environment variable the program's --help must name."""
    text = run(os.path.join(REPO, "build", "release", "tavrin"), "--help").stdout
    names = set(re.findall(r"(?m)^  (--?[a-z-]+|[A-Z][A-Z_]+)", text))
    names |= set(re.findall(r"(?m)^  [A-Z_]+, ([A-Z_]+)", text))
    return names


def smoke(test, program, dist, home=None):
    """The program at work with a temporary HOME (or `home`, left in place): health, the dashboard
    from `dist`, a file dropped into the inbox becoming an asset, and a clean stop."""
    with Tavrin(program=program, home=home) as t:
        test.assertEqual(t.request("GET", "/api/health", auth=False).json(), {"ok": True})
        page = t.request("GET", "/", auth=False)
        test.assertEqual(page.status, 200)
        test.assertTrue(page.headers["content-type"].startswith("text/html"))
        with open(os.path.join(dist, "index.html"), "rb") as f:
            test.assertEqual(page.body, f.read())
        t.wait_for_log("Found installed web-dist at " + re.escape(dist) + "$")
        t.wait_for_log("Serving dashboard from " + re.escape(dist) + "$")
        t.wait_for_log(r"Inbox watcher started")
        ingest_fixtures.png(os.path.join(t.inbox, "red.png"), 40, 30)
        asset = t.wait_for_assets(1, timeout=60)[0]
        test.assertEqual((asset["type"], asset["width"], asset["height"]), ("image", 40, 30))
        thumb = t.request("GET", f"/api/assets/{asset['id']}/thumbnail")
        test.assertEqual((thumb.status, thumb.body[:3]), (200, b"\xff\xd8\xff"))
        test.assertEqual(t.stop(), 0)


class PackageTest(unittest.TestCase):
    def test_control_fields(self):
        arch = run("dpkg", "--print-architecture").stdout.strip()
        self.assertEqual(field("Package"), "tavrin")
        self.assertEqual(field("Version"), f"{VERSION}-1")
        self.assertEqual(field("Architecture"), arch)
        self.assertEqual(field("Section"), "graphics")
        self.assertEqual(field("Priority"), "optional")
        self.assertRegex(field("Maintainer"), r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        description = field("Description").splitlines()
        self.assertEqual(description[0], "desktop asset library that lives in the tray")
        self.assertTrue(all(len(line) <= 80 for line in description), description)
        depends = [d.strip().split()[0] for d in re.split(r"[,|]", field("Depends"))]
        for lib in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1",
                    "libcurl4", "libnghttp2-14", "libspng0", "libwebp7", "libheif1", "libtiff6"):
            self.assertIn(lib, depends)
        self.assertTrue(any(d.startswith("libavcodec") for d in depends), depends)
        self.assertEqual([d for d in depends if d.endswith("-dev") or d in TOOLS], [])

    def test_file_list_and_modes(self):
        found = entries()
        files = {p for p, (mode, _) in found.items() if not mode.startswith("d")}
        self.assertEqual(files, expected_files())
        for path, (mode, owner) in found.items():
            self.assertEqual(owner, "root/root", path)
            want = ("drwxr-xr-x" if mode.startswith("d") else
                    "-rwxr-xr-x" if path in ("/usr/bin/tavrin", MEDIA_WORKER) else "-rw-r--r--")
            self.assertEqual(mode, want, path)

    def test_lintian_finds_no_errors(self):
        proc = run("lintian", "--fail-on", "error", "--tag-display-limit", "0", deb())
        print("\nlintian:\n" + (proc.stdout + proc.stderr or "(nothing)\n"), end="")
        self.assertEqual([line for line in proc.stdout.splitlines() if line.startswith("E:")], [])
        self.assertEqual(proc.returncode, 0, proc.stderr)

    def test_manual_page_holds_help_files_and_environment(self):
        page = gzip.decompress(member("/usr/share/man/man1/tavrin.1.gz")).decode()
        self.assertRegex(page, r'(?m)^\.TH TAVRIN "1"')
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES"):
            self.assertRegex(page, r'(?m)^\.SH "?' + section + r'"?$')
        self.assertIn("~/.tavrin/config.json", page)
        names = help_names()
        self.assertTrue({"--headless", "--version", "TAVRIN_LOG", "WAYLAND_DISPLAY"} <= names)
        for name in names:
            self.assertIn(name.replace("-", r"\-"), page)

    def test_desktop_entry(self):
        text = member("/usr/share/applications/tavrin.desktop").decode()
        lines = text.splitlines()
        self.assertEqual(lines[0], "[Desktop Entry]")
        keys = dict(line.split("=", 1) for line in lines[1:] if line)
        self.assertEqual(keys["Type"], "Application")
        self.assertEqual(keys["Exec"], "tavrin")  # found through PATH: /usr/bin/tavrin
        self.assertEqual(keys["Icon"], "tavrin")  # the hicolor icons of the package
        self.assertTrue(keys["Categories"].endswith(";"))
        self.assertEqual(keys["StartupNotify"], "false")  # it opens no window at start
        self.assertIn("X-GNOME-Autostart-enabled", keys)
        # The icon it names is in the package at the usual sizes.
        names = entries()
        for size in (16, 22, 24, 32, 48, 64, 128, 256):
            self.assertIn(f"/usr/share/icons/hicolor/{size}x{size}/apps/tavrin.png", names)
        self.assertIn("/usr/share/icons/hicolor/scalable/apps/tavrin.svg", names)


class ExtractedProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tavrin-deb-")
        subprocess.run(["dpkg-deb", "-x", deb(), cls.root], check=True)
        cls.program = os.path.join(cls.root, "usr", "bin", "tavrin")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_version(self):
        self.assertEqual(run(self.program, "--version").stdout, f"Tavrin {VERSION}\n")

    def test_serves_its_dashboard_and_takes_in_a_file(self):
        smoke(self, self.program, os.path.join(self.root, "usr", "share", "tavrin", "web-dist"))


def package_status():
    proc = run("dpkg-query", "-W", "-f=${db:Status-Status}", "tavrin")
    return proc.stdout.strip() if proc.returncode == 0 else "not-installed"


@unittest.skipUnless(os.geteuid() == 0, "installing the package needs root")
class InstalledPackageTest(unittest.TestCase):
    """Installs the package system-wide, uses it, removes it. apt-get is dpkg -i / dpkg -r with a
    wait for the package database lock, which other work on the machine may hold for a while."""

    APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", "--no-install-recommends"]

    def setUp(self):
        if package_status() != "not-installed":
            self.skipTest("tavrin is installed on this machine already; not replacing it")

    def test_install_use_and_remove(self):
        files = [p for p, (mode, _) in entries().items() if not mode.startswith("d")]
        installed = run(*self.APT, "install", deb(), env=dict(os.environ,
                                                               DEBIAN_FRONTEND="noninteractive"))
        self.addCleanup(lambda: package_status() == "not-installed" or
                        run(*self.APT, "purge", "tavrin"))
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertEqual(package_status(), "installed")

        # From PATH, as the desktop entry starts it.
        self.assertEqual(shutil.which("tavrin"), "/usr/bin/tavrin")
        self.assertEqual(run("tavrin", "--version").stdout, f"Tavrin {VERSION}\n")
        home = tempfile.mkdtemp(prefix="tavrin-home-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        smoke(self, "/usr/bin/tavrin", "/usr/share/tavrin/web-dist", home=home)
        self.launch_at_login_points_at_installed_program()

        removed = run(*self.APT, "remove", "tavrin")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertEqual(package_status(), "not-installed")
        self.assertEqual([p for p in files if os.path.lexists(p)], [])
        for folder in ("/usr/share/tavrin", "/usr/share/doc/tavrin", "/usr/libexec/tavrin"):
            self.assertFalse(os.path.exists(folder), folder)
        # The user's own library and configuration stay.
        with open(os.path.join(home, ".tavrin", "config.json")) as f:
            root = json.load(f)["rootPath"]
        with open(os.path.join(root, "catalog.json")) as f:
            self.assertEqual(len(json.load(f)["assets"]), 1)

    def launch_at_login_points_at_installed_program(self):
        """The settings window's launch-at-login toggle writes an entry that starts /usr/bin/tavrin;
        the user's own files stay when the package goes."""
        self.assertTrue(shutil.which("Xvfb"), "needs Xvfb (scripts/install-deps test)")
        xvfb, display = start_xvfb()
        try:
            with Tavrin(program="/usr/bin/tavrin", wait_http=False, control=True,
                        args=("--settings",), env={"DISPLAY": display, "XDG_CONFIG_HOME": ""},
                        log="info,tavrin_desktop::shell=debug") as t:
                t.wait_for_log(r"Page loaded: tavrin://settings/index\.html", timeout=60)
                entry = os.path.join(t.home, ".config", "autostart", "tavrin.desktop")
                t.send({"click": "#autostart-toggle"})
                t.wait_until(lambda: os.path.exists(entry), what="the autostart entry")
                with open(entry) as f:
                    self.assertRegex(f.read(), r"(?m)^Exec=/usr/bin/tavrin$")
                t.send({"menu": "quit"})
                self.assertEqual(t.proc.wait(timeout=20), 0)
        finally:
            xvfb.kill()
            xvfb.wait()


if __name__ == "__main__":
    unittest.main()
