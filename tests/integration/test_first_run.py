"""What a newcomer meets first: the packages each make target installs, the program's --version
and --help, and the start-up line that says where the library, its inbox and the configuration
are."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import Tavrin, binary

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
INSTALL_DEPS = os.path.join(REPO, "scripts", "install-deps")

# Tools that only tests, benchmarks, fuzzing or packaging use; none belongs in what `make run`
# installs.
NOT_FOR_RUNNING = [
    "libgtest-dev", "libgmock-dev", "chromium", "xvfb", "xauth", "imagemagick", "ffmpeg",
    "curl", "nghttp2-client", "python3", "libbenchmark-dev", "libvips-dev", "libvips-tools",
    "hyperfine", "wrk", "nginx-light", "clang", "libclang-rt-14-dev", "clang-format", "lintian",
    "help2man", "zip",
]


def install_deps(*args, env=None):
    return subprocess.run([INSTALL_DEPS, *args], capture_output=True, text=True, env=env,
                          timeout=60)


def listed(set_name):
    proc = install_deps("--list", set_name)
    if proc.returncode != 0:
        raise AssertionError(f"--list {set_name} failed: {proc.stderr}")
    return proc.stdout.split()


class PackageSetsTest(unittest.TestCase):
    def test_run_set_holds_no_test_bench_or_fuzz_tool(self):
        run = listed("run")
        self.assertEqual([p for p in run if p in NOT_FOR_RUNNING], [])
        # What building needs is there.
        for p in ("build-essential", "cmake", "ninja-build", "libwebkit2gtk-4.1-dev", "libmupdf-dev"):
            self.assertIn(p, run)
        self.assertEqual(len(run), len(set(run)), "a package listed twice")

    def test_each_set_adds_its_tools_to_what_it_builds_on(self):
        run, test, bench, fuzz, extension, package = (
            set(listed(s)) for s in ("run", "test", "bench", "fuzz", "extension", "package"))
        self.assertLessEqual(run, test)
        self.assertLessEqual(test, bench)
        self.assertLessEqual(run, fuzz)
        self.assertLessEqual(extension, package)
        for p in ("libgtest-dev", "chromium", "xvfb", "python3", "ffmpeg", "imagemagick"):
            self.assertIn(p, test)
        for p in ("hyperfine", "wrk", "nginx-light", "libvips-dev", "libbenchmark-dev"):
            self.assertIn(p, bench - test)
        self.assertIn("clang-19", fuzz - run)
        self.assertEqual(extension - run, {"zip"})
        self.assertIn("lintian", package - run)
        self.assertEqual(set(listed("all")),
                         run | test | bench | fuzz | package | set(listed("format")))

    def test_unknown_set_or_option_is_refused(self):
        for args in (["tests"], ["--list"], ["--frobnicate", "run"], ["run", "test"]):
            proc = install_deps(*args)
            self.assertEqual(proc.returncode, 2, args)
            self.assertIn("usage: install-deps", proc.stderr)

    def test_readme_lists_the_run_set(self):
        with open(os.path.join(REPO, "README.md")) as f:
            readme = f.read()
        section = readme.split("## What `make run` installs", 1)[1].split("\n## ", 1)[0]
        block = re.search(r"\n\n((?:    .*\n)+)", section).group(1)
        self.assertEqual(sorted(block.split()), sorted(listed("run")))

    def test_make_targets_install_their_own_set(self):
        for target, want in (("run", ["run"]), ("build", ["run"]), ("test", ["test"]),
                             ("bench", ["bench"]), ("fuzz", ["fuzz"]), ("extension", ["extension"]),
                             ("package", ["extension", "package"]),
                             ("test-package", ["extension", "package", "test"])):
            proc = subprocess.run(["make", "-n", "-C", REPO, target], capture_output=True,
                                  text=True, timeout=60)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            sets = re.findall(r"scripts/install-deps (\S+)", proc.stdout)
            self.assertEqual(sets, want, f"make {target}: {proc.stdout}")

    def test_says_what_it_installs_and_why_and_nothing_when_complete(self):
        # A dpkg-query that reports every package installed except those named in MISSING.
        tools = tempfile.mkdtemp(prefix="tavrin-deps-")
        self.addCleanup(shutil.rmtree, tools)
        fake = os.path.join(tools, "dpkg-query")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\n'
                    'for a; do pkg=$a; done\n'  # the package is the last argument
                    'for p in $MISSING; do [ "$p" = "$pkg" ] && exit 1; done\n'
                    'printf "install ok installed"\n')
        os.chmod(fake, stat.S_IRWXU)
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])
        sudo = "" if os.geteuid() == 0 else " (with sudo)"
        cases = [
            ("run", "cmake nodejs",
             f"install-deps: installing 2 packages to build and run Tavrin{sudo}: cmake nodejs\n"),
            ("test", "chromium",
             f"install-deps: installing 1 package to build Tavrin and run its tests{sudo}: "
             "chromium\n"),
            ("run", "chromium", ""),  # not in the set: nothing to say
            ("test", "", ""),
        ]
        for set_name, missing, want in cases:
            proc = install_deps("--dry-run", set_name, env=dict(env, MISSING=missing))
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertEqual(proc.stdout, want, (set_name, missing))
            self.assertEqual(proc.stderr, "")


class DashboardBuildTest(unittest.TestCase):
    """scripts/build-dashboard in a copy of the tree's layout, with a stand-in npm that talks the
    way npm does (warnings, update notices) and does its job (or fails when told)."""

    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="tavrin-web-")
        self.addCleanup(shutil.rmtree, self.tree)
        os.makedirs(os.path.join(self.tree, "scripts"))
        self.script = os.path.join(self.tree, "scripts", "build-dashboard")
        shutil.copy(os.path.join(REPO, "scripts", "build-dashboard"), self.script)
        self.web = os.path.join(self.tree, "packages", "web")
        os.makedirs(os.path.join(self.web, "src"))
        for name in ("package.json", "package-lock.json", "index.html", "src/main.ts"):
            with open(os.path.join(self.web, name), "w") as f:
                f.write("{}\n")
        self.tools = os.path.join(self.tree, "bin")
        os.makedirs(self.tools)
        npm = os.path.join(self.tools, "npm")
        with open(npm, "w") as f:
            f.write('#!/bin/sh\n'
                    'echo "npm warn install scripts not approved" >&2\n'
                    'echo "npm notice New major version of npm available!"\n'
                    '[ -n "$NPM_FAILS" ] && { echo "npm error build broke" >&2; exit 1; }\n'
                    'case "$1" in\n'
                    '  ci) mkdir -p node_modules && echo {} > node_modules/.package-lock.json ;;\n'
                    '  run) mkdir -p dist && echo "<html>" > dist/index.html ;;\n'
                    'esac\n')
        os.chmod(npm, stat.S_IRWXU)
        # Only the basic tools the script uses, so that a real npm on this machine is not found.
        self.basic = os.path.join(self.tree, "basic")
        os.makedirs(self.basic)
        for tool in ("cat", "dirname", "find", "head", "mkdir", "mktemp", "rm"):
            os.symlink(shutil.which(tool), os.path.join(self.basic, tool))

    def build(self, *args, with_npm=True, fails=False):
        path = (self.tools + os.pathsep if with_npm else "") + self.basic
        env = {"PATH": path, "HOME": self.tree}
        if fails:
            env["NPM_FAILS"] = "1"
        return subprocess.run([self.script, *args], capture_output=True, text=True, env=env,
                              timeout=60)

    def test_quiet_once_then_silent(self):
        proc = self.build()
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr),
                         (0, "Building the dashboard (once)…\n", ""))
        self.assertTrue(os.path.isfile(os.path.join(self.web, "dist", "index.html")))
        proc = self.build()
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "", ""))

    def test_failure_shows_what_npm_said(self):
        proc = self.build(fails=True)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, "Building the dashboard (once)…\n")
        self.assertIn("npm error build broke", proc.stderr)
        self.assertIn("Building the dashboard failed", proc.stderr)

    def test_without_npm_the_dashboard_is_left_out_unless_required(self):
        proc = self.build(with_npm=False)
        self.assertEqual(proc.returncode, 0)
        self.assertIn("The dashboard is not built: it needs Node 20 and npm", proc.stdout)
        self.assertEqual(self.build("--require", with_npm=False).returncode, 1)


class CommandLineTest(unittest.TestCase):
    def run_tavrin(self, *args):
        return subprocess.run([binary(), *args], capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, HOME=tempfile.gettempdir()))

    def test_version_is_the_project_version(self):
        with open(os.path.join(REPO, "CMakeLists.txt")) as f:
            version = re.search(r"project\(tavrin VERSION (\S+)", f.read()).group(1)
        proc = self.run_tavrin("--version")
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stdout, f"Tavrin {version}\n")

    def test_help_names_every_flag_and_environment_variable(self):
        sources = []
        for top, _, files in os.walk(os.path.join(REPO, "src")):
            for name in files:
                if name.endswith((".cpp", ".hpp")):
                    with open(os.path.join(top, name)) as f:
                        sources.append(f.read())
        text = "\n".join(sources)
        variables = set(re.findall(r'(?:getenv|g_setenv|setenv)\("([A-Z_]+)"', text))
        with open(os.path.join(REPO, "src", "main.cpp")) as f:
            flags = set(re.findall(r'"(--?[a-z-]+)"', f.read()))
        # The sources must have been read, or this test proves nothing.
        self.assertTrue({"TAVRIN_LOG", "TAVRIN_MEDIA_WORKER_MEMORY_MIB", "HOME"} <= variables)
        self.assertTrue({"--headless", "--version", "--help"} <= flags)
        for args in (["--help"], ["-h"]):
            proc = self.run_tavrin(*args)
            self.assertEqual(proc.returncode, 0)
            self.assertTrue(proc.stdout.startswith("Usage: tavrin [options]\n"))
            for name in sorted(variables | flags):
                self.assertRegex(proc.stdout, r"(?m)^  .*(?<![\w-])" + re.escape(name) + r"\b",
                                 f"--help does not list {name}")

    def test_unknown_flag_points_at_help(self):
        proc = self.run_tavrin("--frobnicate")
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(proc.stderr, "tavrin: unknown option --frobnicate (see --help)\n")


class StartupLineTest(unittest.TestCase):
    def test_start_up_names_library_inbox_and_configuration(self):
        with Tavrin(wait_http=False) as t:
            root = t.root
            config = os.path.join(t.home, ".tavrin", "config.json")
            want = (f" INFO tavrin_desktop: Library: {root}, drop files into {root}/inbox; "
                    f"configuration: {config}")
            t.wait_for_log(r"Tavrin ready")
            lines = [line for line in t.log_lines() if "Library: " in line]
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].endswith(want), lines[0])


if __name__ == "__main__":
    unittest.main()
