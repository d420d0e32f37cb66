"""The Debian unit: a Debian 12 system with systemd, udev and journald,
booted under qemu-system-x86_64 (TCG, no network), on which tests deploy
the project's amd64 packages as an operator does.

The image is built once from Debian's packages with mmdebstrap
--mode=unshare (its chroot, mounts and maintainer scripts in namespaces of
their own, as root too) and cached in the build tree under a key made of
its package list and the recipe; the kernel's headers come with it,
unpacked into the cache, and the redun driver is built against them. Each
run is one qemu process: the root disk read with snapshot=on (nothing a
test does reaches the image), a second disk holding the tests, the
packages and the driver as a tar archive, and a third that the unit's
runner (guest/run) writes the results onto. The unit may reboot within a
run (qc_reboot); its writes stay in qemu's overlay until it powers off."""

import fcntl
import hashlib
import io
import math
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import unit_output  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
GUEST = os.path.join(HERE, "guest")
DRIVER_SOURCES = [os.path.join(SOURCE_DIR, "dev", "units", "redun-drv", n)
                  for n in ("redun.c", "Kbuild")]
DEFAULT_CACHE = os.path.join(SOURCE_DIR, "build", "debian-unit")
SUITE = "bookworm"
# What the unit runs beyond minbase: systemd as init with udev, D-Bus (for
# hostnamectl) and logind sessions, Debian's kernel, and the tools that
# the tests and the packages use.
PACKAGES = ["systemd", "systemd-sysv", "udev", "dbus", "libpam-systemd", "linux-image-amd64",
            "kmod", "iproute2", "passwd", "procps"]
HOSTNAME = "unit-a"
# The root file system's, so that the unit finds it whatever the order of
# its disks.
ROOT_UUID = "5e2a3c1d-0b7e-4a51-9d1c-7f64a0d2c0de"
MARK = b"@@qc "
# How much of the console a failed unit shows.
CONSOLE_TAIL = 40
RESULTS_DISK_BYTES = 64 << 20


def say(text):
    unit_output.say("debian-unit", text)


def unavailable(why):
    """A machine without the tools or the registry: 77, except in CI."""
    unit_output.unavailable("debian-unit", "Debian unit", why)


def check_tools():
    for tool, package in (("qemu-system-x86_64", "qemu-system-x86"),
                          ("mmdebstrap", "mmdebstrap"), ("mke2fs", "e2fsprogs"),
                          ("dpkg-deb", "dpkg"), ("make", "make"), ("gcc-12", "gcc-12")):
        if shutil.which(tool) is None:
            unavailable("no %s (install %s)" % (tool, package))


def check_unshare_rights():
    """mmdebstrap --mode=unshare maps a range of ids: root has them all, an
    ordinary user needs a range in /etc/subuid and /etc/subgid."""
    if os.geteuid() == 0:
        return
    import pwd
    user = pwd.getpwuid(os.geteuid()).pw_name
    for table in ("/etc/subuid", "/etc/subgid"):
        try:
            with open(table) as f:
                names = [line.split(":", 1)[0] for line in f]
        except OSError:
            names = []
        if user not in names and str(os.geteuid()) not in names:
            unavailable("no range for %s in %s, which mmdebstrap --mode=unshare needs"
                        % (user, table))
    if shutil.which("newuidmap") is None:
        unavailable("no newuidmap (install uidmap)")


def digest(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p if isinstance(p, bytes) else p.encode())
        h.update(b"\0")
    return h.hexdigest()[:16]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def customize_hooks(out):
    """mmdebstrap's --customize-hook arguments: what makes the minbase
    system a unit, then the parts taken out of it into OUT."""
    boot = os.path.join(GUEST, "qc-boot")
    service = os.path.join(GUEST, "qc-boot.service")
    tree = os.path.join(out, "tree")
    return [
        'echo %s >"$1/etc/hostname"' % HOSTNAME,
        'printf "UUID=%s / ext4 rw,errors=remount-ro 0 1\\n" >"$1/etc/fstab"' % ROOT_UUID,
        "copy-in %s /usr/local/sbin" % boot,
        "copy-in %s /etc/systemd/system" % service,
        'chroot "$1" systemctl enable qc-boot.service',
        # The root account opens with no password on the console alone;
        # the unit has no network.
        'chroot "$1" passwd -d root',
        # The initrd needs only the disk and the file system.
        'echo MODULES=list >"$1/etc/initramfs-tools/conf.d/qc"',
        'printf "virtio_pci\\nvirtio_blk\\next4\\n" >>"$1/etc/initramfs-tools/modules"',
        'chroot "$1" update-initramfs -u',
        # The kernel's headers, for the driver: downloaded here, unpacked
        # outside, never installed in the unit nor on this machine.
        'release=$(ls "$1/usr/lib/modules") && mkdir "$1/tmp/headers" && '
        'chroot "$1" sh -c "cd /tmp/headers && apt-get -q download '
        'linux-headers-$release linux-headers-${release%-amd64}-common '
        'linux-kbuild-${release%.0-*}" && echo "$release" >"$1/tmp/headers/release"',
        "copy-out /tmp/headers %s" % out,
        "copy-out /boot %s" % out,
        'rm -rf "$1/tmp/headers" && chroot "$1" apt-get clean && '
        'rm -rf "$1"/var/lib/apt/lists/*',
        # mmdebstrap's stand-ins that keep daemons from starting during the
        # build would stay in the image (the disk is made before its
        # cleanup): maintainer scripts on the unit would neither start,
        # restart nor stop a service.
        'rm -f "$1/usr/sbin/policy-rc.d" && if [ -e "$1/sbin/start-stop-daemon.REAL" ]; then '
        'mv "$1/sbin/start-stop-daemon.REAL" "$1/sbin/start-stop-daemon"; fi',
        # A bind mount of the root alone, without /proc, /sys and /dev
        # mounted on it for the maintainer scripts.
        'mkdir "%s" && mount --bind "$1" "%s" && mke2fs -q -t ext4 -U %s -d "%s" "%s" 2G && '
        'umount "%s"' % (tree, tree, ROOT_UUID, tree, os.path.join(out, "root.img"), tree),
    ]


class Image:
    """One cached image: its disk, kernel, initrd and headers."""

    def __init__(self, top):
        self.top = top
        self.root = os.path.join(top, "root.img")
        with open(os.path.join(top, "headers", "release")) as f:
            self.release = f.read().strip()
        self.kernel = os.path.join(top, "boot", "vmlinuz-" + self.release)
        self.initrd = os.path.join(top, "boot", "initrd.img-" + self.release)
        self.headers = os.path.join(top, "headers", "tree", "usr", "src",
                                    "linux-headers-" + self.release)


def image_key():
    return digest(SUITE, " ".join(PACKAGES), HOSTNAME, repr(customize_hooks("OUT")),
                  read_bytes(os.path.join(GUEST, "qc-boot")),
                  read_bytes(os.path.join(GUEST, "qc-boot.service")))


def registry_unreachable(log):
    return re.search(r"Temporary failure resolving|Could not resolve|Failed to fetch|"
                     r"Could not connect|Connection refused|Network is unreachable", log)


def build_image(cache, top):
    check_unshare_rights()
    say("building the Debian %s image in %s (once; about a minute and 80 MB of downloads)"
        % (SUITE, top))
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="new.", dir=cache)
    try:
        cmd = ["mmdebstrap", "--mode=unshare", "--variant=minbase", "--format=null",
               "--include=" + ",".join(PACKAGES)]
        cmd += ["--customize-hook=" + h for h in customize_hooks(work)]
        cmd += [SUITE, "/dev/null"]
        log_path = os.path.join(work, "mmdebstrap.log")
        with open(log_path, "w") as log:
            done = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT)
        with open(log_path, errors="replace") as f:
            log = f.read()
        if done.returncode != 0:
            if registry_unreachable(log):
                unavailable("Debian's package registry cannot be reached:\n" +
                            "\n".join(log.splitlines()[-10:]))
            say("mmdebstrap failed; its last lines:\n" + "\n".join(log.splitlines()[-30:]))
            sys.exit(1)
        tree = os.path.join(work, "headers", "tree")
        for deb in sorted(os.listdir(os.path.join(work, "headers"))):
            if deb.endswith(".deb"):
                subprocess.run(["dpkg-deb", "-x", os.path.join(work, "headers", deb), tree],
                               check=True)
                os.unlink(os.path.join(work, "headers", deb))
        image = Image(work)
        # The headers' Makefile includes the common part by its installed
        # path; here it is beside them (make runs in the headers' folder).
        makefile = os.path.join(image.headers, "Makefile")
        with open(makefile) as f:
            text = f.read()
        with open(makefile, "w") as f:
            f.write(text.replace("/usr/src/", "../"))
        os.rmdir(os.path.join(work, "tree"))
        os.rename(work, top)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    say("image built in %.0f s: kernel %s" % (time.monotonic() - started, Image(top).release))


def find_image(cache, rebuild=False):
    """The cached image for this recipe, built first if missing."""
    check_tools()
    top = os.path.join(cache, "image-" + image_key())
    try:
        os.makedirs(cache, exist_ok=True)
        lock = open(os.path.join(cache, ".lock"), "w")
    except OSError as e:
        say("cannot use %s for the image: %s" % (cache, e.strerror))
        sys.exit(1)
    with lock:
        # Tests started together build it once.
        fcntl.flock(lock, fcntl.LOCK_EX)
        if rebuild and os.path.isdir(top):
            shutil.rmtree(top)
        if not os.path.isdir(top):
            build_image(cache, top)
            # An image of another recipe is never booted again.
            for old in os.listdir(cache):
                if old.startswith("image-") and old != os.path.basename(top):
                    shutil.rmtree(os.path.join(cache, old), ignore_errors=True)
        return Image(top)


def build_driver(image):
    """redun.ko for the image's kernel, rebuilt when its sources change."""
    sources = b"".join(read_bytes(p) for p in DRIVER_SOURCES)
    out = os.path.join(image.top, "driver-" + digest(sources))
    module = os.path.join(out, "redun.ko")
    with open(os.path.join(image.top, ".driver-lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isfile(module):
            return module
        work = tempfile.mkdtemp(prefix="new.", dir=image.top)
        for p in DRIVER_SOURCES:
            shutil.copy(p, work)
        done = subprocess.run(["make", "-s", "-C", image.headers, "M=" + work, "W=1",
                               "modules"], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, errors="replace")
        if done.returncode != 0:
            shutil.rmtree(work, ignore_errors=True)
            say("the driver does not build for %s:\n%s%s" % (image.release, done.stdout,
                                                            done.stderr))
            sys.exit(1)
        os.rename(work, out)
        return module


def add_file(archive, name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size, info.mode, info.mtime = len(data), mode, int(time.time())
    archive.addfile(info, fileobj=io.BytesIO(data))


def make_test_disk(path, tests, debs, driver, test_timeout):
    """The tar archive the unit's qc-boot unpacks into /run/qc."""
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT) as archive:
        add_file(archive, "run", read_bytes(os.path.join(GUEST, "run")), 0o755)
        add_file(archive, "lib.sh", read_bytes(os.path.join(GUEST, "lib.sh")))
        add_file(archive, "test-timeout", b"%d\n" % math.ceil(test_timeout))
        add_file(archive, "redun.ko", read_bytes(driver))
        add_file(archive, "tests.list",
                 "".join(os.path.basename(t) + "\n" for t in tests).encode())
        for t in tests:
            add_file(archive, "tests/" + os.path.basename(t), read_bytes(t), 0o755)
        for d in debs:
            add_file(archive, "debs/" + os.path.basename(d), read_bytes(d))


class Console:
    """What the unit's console said: its progress lines and the rest."""

    def __init__(self, verbose):
        self.verbose = verbose
        self.lines = []
        self.started = {}
        self.ended = {}
        self.boots = 0
        self.done = False
        self.failure = None
        self.panic = False
        self.running = None

    def take(self, raw):
        line = raw.rstrip(b"\r\n")
        if self.verbose:
            sys.stderr.buffer.write(line + b"\n")
            sys.stderr.flush()
        at = line.find(MARK)
        if at < 0:
            self.lines.append(line)
            # A panic, or the initrd's halt when it finds no root.
            if b"Kernel panic - not syncing" in line or b"reboot: System halted" in line:
                self.panic = True
            return
        words = line[at + len(MARK):].decode(errors="replace").split()
        if not words:
            return
        if words[0] == "boot":
            self.boots += 1
        elif words[0] == "start" and len(words) == 3:
            self.running = words[1]
            self.started[words[1]] = time.monotonic()
            if not self.verbose:
                say("%s: started (stage %s)" % (words[1], words[2]))
        elif words[0] == "end" and len(words) == 3:
            self.running = None
            self.ended[words[1]] = words[2]
            if not self.verbose and words[1] in self.started:
                say("%s: ended with status %s after %.0f s"
                    % (words[1], words[2], time.monotonic() - self.started[words[1]]))
        elif words[0] == "done":
            self.done = True
        elif words[0] == "fail":
            self.failure = " ".join(words[1:])

    def tail(self):
        return "\n".join(l.decode(errors="replace") for l in self.lines[-CONSOLE_TAIL:])


def boot(image, test_disk, results_disk, timeout, max_boots, verbose):
    """Runs qemu until the unit powers off; returns its Console and
    whether it ended in time."""
    cmd = ["qemu-system-x86_64", "-accel", "tcg", "-cpu", "max", "-smp", "2", "-m", "1024",
           "-nodefaults", "-nic", "none", "-display", "none", "-serial", "stdio",
           "-monitor", "none", "-kernel", image.kernel, "-initrd", image.initrd,
           "-append", "root=UUID=%s rw console=ttyS0 panic=0 systemd.show_status=auto" % ROOT_UUID,
           "-drive", "file=%s,format=raw,if=none,id=root,snapshot=on" % image.root,
           "-device", "virtio-blk-pci,drive=root,serial=qc-root",
           "-drive", "file=%s,format=raw,if=none,id=tests,readonly=on" % test_disk,
           "-device", "virtio-blk-pci,drive=tests,serial=qc-tests",
           "-drive", "file=%s,format=raw,if=none,id=results" % results_disk,
           "-device", "virtio-blk-pci,drive=results,serial=qc-results"]
    console = Console(verbose)
    with subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT) as qemu:
        timer = threading.Timer(timeout, qemu.kill)
        timer.start()
        try:
            ending = None
            for raw in qemu.stdout:
                console.take(raw)
                if console.panic and not console.done and ending is None:
                    # The rest of the panic's lines, then the end.
                    ending = threading.Timer(2, qemu.kill)
                    ending.start()
                if console.boots > max_boots:
                    console.failure = "it booted more than %d times" % max_boots
                    qemu.kill()
            qemu.wait()
        finally:
            in_time = timer.is_alive()
            timer.cancel()
    return console, in_time


def read_results(path):
    """{test: (status, log)} from the results disk."""
    results = {}
    try:
        with tarfile.open(path, "r:") as archive:
            for member in archive.getmembers():
                name = os.path.basename(member.name)
                if not member.isfile():
                    continue
                data = archive.extractfile(member).read()
                test, _, kind = name.rpartition(".")
                entry = results.setdefault(test, [None, b""])
                if kind == "status":
                    entry[0] = int(data.strip() or b"-1")
                elif kind == "log":
                    entry[1] = data
    except (tarfile.TarError, ValueError):
        return {}
    return results


class UnitFailed(Exception):
    """The unit itself failed: it hung, its kernel panicked, it stopped
    before its runner was done; not a verdict on any test."""


def unit_failure(console, in_time, timeout):
    if console.done and in_time and console.failure is None:
        return None
    if console.panic:
        why = "its kernel panicked"
    elif console.failure:
        why = console.failure
    elif not in_time:
        why = "it hung: no end after %g s" % timeout
    else:
        why = "it stopped before its runner was done"
    if console.running:
        why += " (during the test %s)" % console.running
    if console.ended:
        why += "; tests ended before, with their status: " + ", ".join(
            "%s %s" % kv for kv in console.ended.items())
    return "the unit failed, %s; the console's last lines:\n%s" % (why, console.tail())


def run_tests(tests, debs, cache=DEFAULT_CACHE, timeout=1800, test_timeout=900, max_boots=6,
              verbose=False, rebuild=False):
    """Boots the unit once for TESTS; returns {test: (status, log)}, or
    raises UnitFailed."""
    image = find_image(cache, rebuild)
    driver = build_driver(image)
    with tempfile.TemporaryDirectory(prefix="debian-unit.", dir=cache) as tmp:
        test_disk = os.path.join(tmp, "tests.tar")
        results_disk = os.path.join(tmp, "results.raw")
        make_test_disk(test_disk, tests, debs, driver, test_timeout)
        with open(results_disk, "wb") as f:
            f.truncate(RESULTS_DISK_BYTES)
        started = time.monotonic()
        console, in_time = boot(image, test_disk, results_disk, timeout, max_boots, verbose)
        failure = unit_failure(console, in_time, timeout)
        if failure:
            raise UnitFailed(failure)
        say("the unit ran %d tests in %.0f s (%d boots)"
            % (len(tests), time.monotonic() - started, console.boots))
        return read_results(results_disk)


USAGE = """\
usage: debian-unit [OPTION]... TEST...
       debian-unit [OPTION]... --build-only
Boots the Debian unit once and runs each TEST there, in order: a bash script
run as root in /tmp, with the library of helpers in $QC_LIB, the packages
given with --deb in $QC_IN/debs and the redun driver, built for the unit's
kernel, at $QC_IN/redun.ko. The unit is Debian 12 with systemd, udev and
journald, booted under qemu-system-x86_64 without a network; nothing done
in it outlives the run. Prints each test's verdict, and the output of each
that failed.

The image is built from Debian's packages with mmdebstrap the first time
(about a minute; as an ordinary user this needs a range in /etc/subuid and
/etc/subgid) and cached in the build tree, as is the driver.

  --deb FILE           a package for the tests, at $QC_IN/debs (repeatable)
  --cache DIR          where the image and driver are kept (default:
                       build/debian-unit in the source tree)
  --rebuild-image      build the image afresh (for a newer kernel, say)
  --build-only         build the image and the driver, boot nothing
  --timeout S          power the unit off after S seconds, a positive number
                       (default 1800)
  --test-timeout S     end a test after S seconds (default 900)
  --verbose            show the console's lines as they come
  -h, --help           show this text
  --version            show the version

Exit status: 0 when every test passed; 1 when a test failed, or the unit
itself failed (it hung, panicked or stopped early: the console's last lines
are shown); 2 for bad arguments; 77 when this machine lacks the tools or
cannot reach Debian's package registry to build the image (the reason is
printed; with CI=true, 1); 74 when --help or --version cannot write.
"""


def refuse(text):
    say(text + " (see debian-unit --help)")
    sys.exit(2)


def version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        found = re.search(r"project\(\w+ VERSION ([0-9.]+)", f.read())
    return "debian-unit (libquilcustom) %s\n" % (found.group(1) if found else "unknown")


def write_out(text):
    return unit_output.write_out("debian-unit", text)


def seconds(option, value):
    try:
        number = float(value)
    except ValueError:
        number = math.nan
    if not math.isfinite(number) or number <= 0:
        refuse("bad value for %s: %s (a positive number of seconds)" % (option, value))
    return number


def main(argv):
    debs, tests = [], []
    cache, timeout, test_timeout = DEFAULT_CACHE, 1800.0, 900.0
    verbose = build_only = rebuild = False
    args = list(argv)
    while args:
        option = args.pop(0)
        if option == "--":
            tests += args
            break
        if not option.startswith("-") or option == "-":
            tests.append(option)
            continue
        if option in ("-h", "--help"):
            return write_out(USAGE)
        if option == "--version":
            return write_out(version())
        if option in ("--verbose", "--build-only", "--rebuild-image"):
            verbose |= option == "--verbose"
            build_only |= option == "--build-only"
            rebuild |= option == "--rebuild-image"
            continue
        if option not in ("--deb", "--cache", "--timeout", "--test-timeout"):
            refuse("unknown option " + option)
        if not args:
            refuse("%s needs a value" % option)
        value = args.pop(0)
        if option == "--deb":
            if not os.path.isfile(value) or not value.endswith(".deb"):
                refuse("--deb %s: not a package file" % value)
            debs.append(os.path.abspath(value))
        elif option == "--cache":
            cache = os.path.abspath(value)
        elif option == "--timeout":
            timeout = seconds(option, value)
        else:
            test_timeout = seconds(option, value)
    if build_only == bool(tests):
        refuse("give either TEST... or --build-only")
    names = set()
    for t in tests:
        name = os.path.basename(t)
        if not os.path.isfile(t) or not os.access(t, os.R_OK):
            refuse("no test %s" % t)
        if not re.fullmatch(r"[A-Za-z0-9_][A-Za-z0-9_.-]*", name) or name.endswith(
                (".status", ".log")):
            refuse("test %s: a name of letters, digits, '_', '-' and '.' is needed" % t)
        if name in names:
            refuse("two tests named %s" % name)
        names.add(name)
    if len({os.path.basename(d) for d in debs}) != len(debs):
        refuse("two packages with one file name")
    if build_only:
        image = find_image(cache, rebuild)
        build_driver(image)
        say("image %s, kernel %s" % (image.top, image.release))
        return 0
    try:
        results = run_tests([os.path.abspath(t) for t in tests], debs, cache, timeout,
                            test_timeout, verbose=verbose, rebuild=rebuild)
    except UnitFailed as e:
        say(str(e))
        return 1
    failed = 0
    lines = []
    for t in tests:
        name = os.path.basename(t)
        status, log = results.get(name, (None, b""))
        if status == 0:
            lines.append("PASS %s\n" % name)
            continue
        failed += 1
        why = "no result" if status is None else "status %d" % status
        lines.append("FAIL %s (%s)\n" % (name, why))
        sys.stderr.write("--- %s (%s):\n%s\n" % (name, why, log.decode(errors="replace")))
    sys.stderr.flush()
    if write_out("".join(lines)):
        return 74
    return 1 if failed else 0
