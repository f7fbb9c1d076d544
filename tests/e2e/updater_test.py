#!/usr/bin/env python3
"""The updater from the feed to the restarted program: the program, installed by `cmake --install` and
started from that folder, checks a local HTTPS feed, downloads the release archive of a build carrying
another version, verifies its signature, swaps it in and restarts into it. The archive is large, and two
downloads of it grow the program's peak memory by far less than its size. A tampered archive and a
read-only install folder are refused and replace nothing, the folder before any byte of the archive is
sent; a feed that stalls after its headers, or that sends without end, fails the check in bounded time
and memory. The program unpacked into a folder that also holds the user's things (a file, an empty
folder, a link) refuses to replace that folder, and after the restart everything of the user's is as it
was.

The certificate of the feed and the signing key are made for each run; both builds of the program take
the feed's address, its certificate and the public key from the environment the test starts them in.

usage: updater_test.py <program of this version> <program of the next version>
"""

import base64
import hashlib
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

import mz_e2e as e2e
from webdriver import Driver, WebDriverError

PROGRAM = e2e.program_path()
NEXT_PROGRAM = e2e.program_path()
VERSION = os.environ.get("MZ_APP_VERSION", "")
NEXT_VERSION = "99.0.0"
INSTALLED_BY_SYSTEM = "this copy of the program was installed by the system; update it with the system's package manager"
NOT_ITS_OWN_FOLDER = ("this copy of the program cannot update itself: its folder holds files it did not install; "
                      "get the new version from the release page")
RELEASE_PAGE = "https://127.0.0.1:1/releases"

CALL = """
const [command, args] = arguments;
window.__MZ_IPC__.invoke(command, args).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));
"""
DOWNLOAD_AND_INSTALL = """
const events = [];
window.__MZ_IPC__.listen('updater://download-progress', (e) => events.push(e.payload)).then((unlisten) =>
  window.__MZ_IPC__.invoke('plugin:updater|download_and_install', {}).then(
    (value) => { unlisten(); done({ ok: true, value, events }); },
    (error) => { unlisten(); done({ ok: false, error: String(error), events }); }));
"""


# ---- the signing key and the feed's certificate, made with the openssl tool ----

def openssl(*args, data=None):
    return subprocess.run(["openssl"] + list(args), input=data, capture_output=True, check=True).stdout


class SigningKey:
    """An Ed25519 key with the signer of the minisign formats the release process uses."""

    KEY_ID = b"E2ETESTK"

    def __init__(self, folder):
        self.pem = os.path.join(folder, "signing-key.pem")
        openssl("genpkey", "-algorithm", "ed25519", "-out", self.pem)
        self.public = openssl("pkey", "-in", self.pem, "-pubout", "-outform", "DER")[-32:]

    def _sign(self, message):
        with tempfile.NamedTemporaryFile() as f:
            f.write(message)
            f.flush()
            return openssl("pkeyutl", "-sign", "-inkey", self.pem, "-rawin", "-in", f.name)

    def public_key_setting(self):
        key_file = "untrusted comment: minisign public key\n%s\n" % base64.b64encode(b"Ed" + self.KEY_ID + self.public).decode()
        return base64.b64encode(key_file.encode()).decode()

    def signature_file(self, package, trusted):
        # Prehashed ("ED"): the signature is over the BLAKE2b-512 of the package.
        signature = self._sign(hashlib.blake2b(package, digest_size=64).digest())
        global_signature = self._sign(signature + trusted.encode())
        return "untrusted comment: signature\n%s\ntrusted comment: %s\n%s\n" % (
            base64.b64encode(b"ED" + self.KEY_ID + signature).decode(), trusted, base64.b64encode(global_signature).decode())


def make_certificate(folder):
    cert, key = os.path.join(folder, "feed-cert.pem"), os.path.join(folder, "feed-key.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert)
    return cert, key


class Feed:
    """A local HTTPS server of the release manifest and archive; what it serves can be changed. A path set
    to STALL answers its headers and then nothing; one set to ENDLESS sends without end."""

    STALL, ENDLESS = object(), object()

    def __init__(self, cert, key):
        self.files = {}
        self.requests = []
        self.sent = {}  # path: body bytes written to the program
        self.closing = threading.Event()
        feed = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                feed.requests.append(self.path)
                body = feed.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                if body is Feed.STALL:
                    self.send_header("Content-Length", "4096")
                    self.end_headers()
                    self.wfile.flush()
                    feed.closing.wait(300)
                    return
                if body is Feed.ENDLESS:
                    self.end_headers()  # no length: the body lasts until the connection closes
                    chunk = b"[" * 65536
                    try:
                        while not feed.closing.is_set():
                            self.wfile.write(chunk)
                    except OSError:
                        pass  # the program hung up
                    return
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                view = memoryview(body)
                try:
                    for at in range(0, len(body), 1 << 20):
                        self.wfile.write(view[at:at + (1 << 20)])
                        feed.sent[self.path] = feed.sent.get(self.path, 0) + len(view[at:at + (1 << 20)])
                except OSError:
                    pass  # the program hung up

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.base = "https://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()


# ---- the install form ----

MANIFEST = "install-manifest.txt"


def cmake_install(prefix, padding=0):
    """Lays out the program's folder as `cmake --install` does; the stand-in companions go in its runtime/,
    listed in its manifest as a release built with MZ_RUNTIME_DIR lists the packaged ones. `padding` bytes
    of incompressible data in runtime/ make a package as large as a release with a bundled runtime."""
    subprocess.run(["cmake", "--install", os.environ["MZ_BINARY_DIR"], "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["sh", os.path.join(e2e.STANDINS, "lay_out_companions.sh"), prefix], check=True,
                   stdout=subprocess.DEVNULL)
    if padding:
        with open(os.path.join(prefix, "runtime", "bundled-runtime.bin"), "wb") as f:
            for _ in range(padding >> 20):
                f.write(os.urandom(1 << 20))
    runtime = []
    for root, folders, names in os.walk(os.path.join(prefix, "runtime")):
        relative = os.path.relpath(root, prefix)
        runtime += [os.path.join(relative, name) + "/" for name in folders] + [os.path.join(relative, name) for name in names]
    with open(os.path.join(prefix, MANIFEST), "a") as f:
        f.write("".join(entry + "\n" for entry in sorted(runtime)))


def release_archive(tree, version):
    """The tree as CPack's archive holds it: in one folder named with the version."""
    path = tree + ".tar.gz"
    with tarfile.open(path, "w:gz", compresslevel=1) as archive:
        archive.add(tree, arcname="mirelo-zandit-desktop-" + version)
    with open(path, "rb") as f:
        return f.read()


def install_program(source, folder):
    """Puts a build of the program in an install folder, stripped as a release's is."""
    target = os.path.join(folder, "mirelo-zandit-desktop")
    shutil.copy2(source, target)
    subprocess.run(["strip", target], check=True)
    return target


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def snapshot(folder):
    """Every file below `folder` (the very file: inode, size, time), and the folder's own entries beside it
    (its staging, previous and package leftovers)."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            info = os.lstat(os.path.join(root, name))
            files[os.path.relpath(os.path.join(root, name), folder)] = (info.st_ino, info.st_size, info.st_mtime_ns)
    name = os.path.basename(folder)
    return files, sorted(n for n in os.listdir(os.path.dirname(folder)) if n == name or n.startswith("." + name + "."))


def contents(folder):
    """Every entry below `folder`: a file's digest, "folder", or a link's target (never followed)."""
    entries = {}
    for root, folders, names in os.walk(folder):
        for name in folders + names:
            path = os.path.join(root, name)
            key = os.path.relpath(path, folder)
            if os.path.islink(path):
                entries[key] = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                entries[key] = "folder"
            else:
                entries[key] = sha256(path)
    return entries


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def exe_of(pid):
    try:
        return os.readlink("/proc/%d/exe" % pid)
    except OSError:
        return None


class FeedStage(e2e.StagedTest):
    """The program started from stage.app, laid out by `_lay_out`, its updates from a local feed that
    offers the next version's release archive."""

    feed = None
    package_padding = 0

    @classmethod
    def _release(cls):
        if cls.feed:
            cls.feed.close()

    @classmethod
    def _connect(cls, stage, driver):
        driver.connect(timeout=90)
        driver.set_script_timeout(120000)
        return driver.wait_for_bridge(90)

    @classmethod
    def _call(cls, driver, command, args=None):
        return driver.execute_async(CALL, [command, args or {}], timeout=150)

    @classmethod
    def _lay_out(cls, stage):
        raise NotImplementedError

    @classmethod
    def _start(cls, stage):
        """Starts the program; returns its driver, its process and the genuine release archive."""
        made = os.path.join(stage.root, "feed")
        os.makedirs(made)
        key = SigningKey(made)
        cert, cert_key = make_certificate(made)
        cls.feed = feed = Feed(cert, cert_key)
        cls._lay_out(stage)
        # The release: the install layout with the build of the next version, packed as CPack packs it.
        tree = os.path.join(stage.root, "release")
        cmake_install(tree, cls.package_padding)
        cls.next_hash = sha256(install_program(NEXT_PROGRAM, tree))
        package = release_archive(tree, NEXT_VERSION)
        cls.archive_path = "/mirelo-zandit-%s-linux-x86_64.tar.gz" % NEXT_VERSION
        signature = key.signature_file(package, "timestamp:1765670400\tfile:" + cls.archive_path[1:])
        cls.manifest = json.dumps({
            "version": NEXT_VERSION, "notes": "A newer build.", "pub_date": "2026-12-14T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": feed.base + cls.archive_path,
                                            "signature": base64.b64encode(signature.encode()).decode()}}}).encode()
        feed.files["/latest.json"] = cls.manifest

        # A handler for https links in the fresh HOME records what the program opens.
        cls.opened = os.path.join(stage.root, "opened-links")
        opener = os.path.join(stage.root, "record-link.sh")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % cls.opened)
        os.chmod(opener, 0o755)
        applications = os.path.join(stage.home, ".local", "share", "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "record-link.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Record link\nExec=%s %%u\nMimeType=x-scheme-handler/https;\n" % opener)
        os.makedirs(os.path.join(stage.home, ".config"), exist_ok=True)
        with open(os.path.join(stage.home, ".config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=record-link.desktop\n")

        driver = Driver(stage)
        env = driver.automation_env()
        # A proxy set on the machine must not stand between the program and the local feed.
        env.update(MZ_E2E_UPDATE_FEED=feed.base + "/latest.json", MZ_E2E_UPDATE_KEY=key.public_key_setting(),
                   MZ_E2E_UPDATE_CA=cert, MZ_E2E_RELEASE_PAGE=RELEASE_PAGE, no_proxy="127.0.0.1", NO_PROXY="127.0.0.1")
        shell = stage.start(extra_env=env)
        cls.started_bridge = cls._connect(stage, driver)
        return driver, shell, package

    @classmethod
    def _restart(cls, stage, driver):
        """Asks the program to restart; returns the driver of the restarted program."""
        try:
            driver.execute_async(CALL, ["plugin:process|restart", {}], timeout=30)
        except WebDriverError:
            pass  # the page goes with the old program, perhaps before its answer
        driver.end()
        new_driver = Driver(stage)
        new_driver.inspector = driver.inspector  # the restarted program keeps its environment
        cls.restarted_bridge = cls._connect(stage, new_driver)
        return new_driver


class Updater(FeedStage):
    stage_name = "updater"
    # Well above the memory bound below: a package held in memory would show.
    package_padding = 192 << 20

    @classmethod
    def _lay_out(cls, stage):
        # The install: the folder `cmake --install` lays out, holding the test build of this version.
        cmake_install(stage.app)
        install_program(PROGRAM, stage.app)
        # Beside it, the workspace of a download killed midway (the package so far, its unpacking begun),
        # and the user's folders of like names: one holding a file of theirs, one of a longer name.
        cls.left_workspace = os.path.join(stage.root, ".app.update-Ab12Cd")
        os.makedirs(os.path.join(cls.left_workspace, "unpacked", "mirelo-zandit-desktop-" + NEXT_VERSION))
        with open(os.path.join(cls.left_workspace, "package.tar.gz"), "wb") as f:
            f.write(os.urandom(16 << 20))
        cls.look_alikes = [os.path.join(stage.root, name) for name in (".app.update-Us3rXx", ".app.update-notes-2024")]
        for folder in cls.look_alikes:
            os.makedirs(folder)
            for name in ("package.tar.gz", "mine.txt"):
                with open(os.path.join(folder, name), "w") as f:
                    f.write("the user's")
        cls.look_alikes_before = [contents(folder) for folder in cls.look_alikes]

    @classmethod
    def _run(cls, stage):
        driver, shell, package = cls._start(stage)
        cls.left_removed = e2e.wait_for(lambda: not os.path.exists(cls.left_workspace), 30)
        cls.look_alikes_after = [contents(folder) if os.path.isdir(folder) else None for folder in cls.look_alikes]
        for folder in cls.look_alikes:
            shutil.rmtree(folder, ignore_errors=True)  # out of the way of the install's snapshots below
        feed = cls.feed
        archive_path = cls.archive_path
        cls.version_before = cls._call(driver, "plugin:app|version")
        cls.check = cls._call(driver, "plugin:updater|check")
        cls.before = snapshot(stage.app)

        # A feed that stalls after its headers, and one that sends without end: each check fails, in
        # bounded time and without the program's memory growing with what was sent.
        cls.bounded = {}
        for name, body in (("stalled", Feed.STALL), ("endless", Feed.ENDLESS)):
            feed.files["/latest.json"] = body
            peak = peak_memory_kib(shell.pid)
            began = time.monotonic()
            answer = cls._call(driver, "plugin:updater|check")
            cls.bounded[name] = (answer, time.monotonic() - began, peak_memory_kib(shell.pid) - peak)
        feed.files["/latest.json"] = cls.manifest

        # A tampered byte: the signature does not verify and nothing is touched.
        # Both downloads of the large package below count in the growth of the program's peak memory.
        peak_before_packages = peak_memory_kib(shell.pid)
        tampered = bytearray(package)
        tampered[len(tampered) // 2] ^= 0x01
        feed.files[archive_path] = bytes(tampered)
        cls.tampered = driver.execute_async(DOWNLOAD_AND_INSTALL, timeout=300)
        cls.after_tampered = snapshot(stage.app)
        cls.tampered_sent = feed.sent.pop(archive_path, 0)

        # The genuine archive into a read-only folder: left to the system, the release page opened, and
        # not one byte of the package fetched.
        feed.files[archive_path] = package
        os.chmod(stage.app, 0o555)
        try:
            cls.read_only = driver.execute_async(DOWNLOAD_AND_INSTALL, timeout=150)
        finally:
            os.chmod(stage.app, 0o755)
        cls.after_read_only = snapshot(stage.app)
        cls.read_only_sent = feed.sent.pop(archive_path, 0)
        cls.release_page_opened = e2e.wait_for(lambda: read_text(cls.opened), 15)

        # The genuine archive: installed, then the program restarts into it.
        cls.installed = driver.execute_async(DOWNLOAD_AND_INSTALL, timeout=300)
        cls.package_growth_kib = peak_memory_kib(shell.pid) - peak_before_packages
        cls.package_size = len(package)
        print("large package: %d MiB, peak memory growth over two downloads: %d KiB"
              % (len(package) >> 20, cls.package_growth_kib), file=sys.stderr)
        cls.installed_tree = snapshot(stage.app)
        cls.installed_hash = sha256(stage.program)
        new_driver = cls._restart(stage, driver)
        cls.running = shell.poll() is None
        cls.exe = exe_of(shell.pid)
        cls.version_after = cls._call(new_driver, "plugin:app|version")
        cls.check_after = cls._call(new_driver, "plugin:updater|check")
        cls.old_removed = e2e.wait_for(lambda: not os.path.exists(os.path.join(stage.root, ".app.old")), 30)
        cls.requests = list(feed.requests)
        new_driver.end()

    def test_check_offers_the_feeds_newer_version(self):
        self.assertTrue(self.started_bridge, "the program's page never came up")
        self.assertEqual(self.version_before, {"ok": True, "value": VERSION})
        self.assertTrue(self.check["ok"], self.check)
        self.assertEqual(self.check["value"]["version"], NEXT_VERSION)
        self.assertEqual(self.check["value"]["currentVersion"], VERSION)

    def test_at_the_start_a_workspace_left_by_a_killed_download_goes_and_the_users_folders_stay(self):
        self.assertTrue(self.left_removed, "the workspace of a killed download outlived the start")
        self.assertEqual(self.look_alikes_after, self.look_alikes_before)

    def test_a_feed_that_stalls_or_never_ends_fails_the_check_in_bounded_time_and_memory(self):
        expected = {"stalled": "update download failed: not done within 20 s",
                    "endless": "update download failed: larger than 1048576 bytes"}
        for name, (answer, seconds, grown_kib) in self.bounded.items():
            self.assertEqual(answer, {"ok": False, "error": expected[name]}, name)
            self.assertLess(seconds, 60, name)
            self.assertLess(grown_kib, 64 * 1024, name)

    def test_a_tampered_archive_is_refused_and_nothing_is_replaced(self):
        self.assertFalse(self.tampered["ok"], "a tampered archive was installed")
        self.assertEqual(self.tampered["error"], "update signature does not verify")
        self.assertEqual(self.after_tampered, self.before)

    def test_a_large_package_is_downloaded_without_holding_it_in_memory(self):
        self.assertGreater(self.package_size, 128 << 20)
        self.assertEqual(self.tampered_sent, self.package_size)
        self.assertLess(self.package_growth_kib, 64 * 1024)

    def test_a_read_only_install_folder_is_left_to_the_system_and_the_release_page_opens(self):
        self.assertFalse(self.read_only["ok"], "installed into a read-only folder")
        self.assertEqual(self.read_only["error"], INSTALLED_BY_SYSTEM)
        self.assertEqual(self.read_only_sent, 0, "the package was fetched for a folder that is refused")
        self.assertEqual(self.after_read_only, self.before)
        self.assertEqual(self.release_page_opened, RELEASE_PAGE + "\n")

    def test_the_verified_archive_replaces_the_folder_and_the_old_one_is_kept_until_the_restart(self):
        self.assertTrue(self.installed["ok"], self.installed.get("error"))
        events = [e["event"] for e in self.installed["events"]]
        self.assertEqual((events[0], events[-1]), ("Started", "Finished"), events)
        self.assertEqual(sum(e["data"]["chunkLength"] for e in self.installed["events"] if e["event"] == "Progress"),
                         self.installed["events"][0]["data"]["contentLength"])
        files, beside = self.installed_tree
        self.assertEqual(self.installed_hash, self.next_hash)
        self.assertEqual(beside, [".app.old", "app"], "the previous folder is kept until the new program has started")
        self.assertIn("runtime/coach-sidecar", files)
        self.assertIn("share/applications/mirelo-zandit.desktop", files)
        self.assertIn(MANIFEST, files)

    def test_the_restart_runs_the_new_version_from_the_install_folder(self):
        self.assertTrue(self.restarted_bridge, "the restarted program's page never came up")
        self.assertTrue(self.running)
        self.assertEqual(self.exe, self.stage.program)
        self.assertEqual(self.version_after, {"ok": True, "value": NEXT_VERSION})
        self.assertEqual(self.check_after, {"ok": True, "value": None})
        self.assertTrue(self.old_removed, "the previous folder outlived the new program's start")

    def test_the_program_asked_only_the_feed_it_was_given(self):
        self.assertEqual(set(self.requests), {"/latest.json", "/mirelo-zandit-%s-linux-x86_64.tar.gz" % NEXT_VERSION})


class UpdaterInAUsersFolder(FeedStage):
    """The program's files unpacked into a folder of the user's (as a downloads folder): the folder also
    holds the user's file, an empty folder and a link to another folder of theirs."""

    stage_name = "updater-users-folder"

    @classmethod
    def _lay_out(cls, stage):
        cmake_install(stage.app)
        install_program(PROGRAM, stage.app)
        with open(os.path.join(stage.app, "statement.pdf"), "wb") as f:
            f.write(b"%PDF-1.7 the user's own")
        os.makedirs(os.path.join(stage.app, "empty"))
        documents = os.path.join(stage.home, "Documents")
        os.makedirs(documents)
        with open(os.path.join(documents, "notes.txt"), "w") as f:
            f.write("the user's notes")
        os.symlink(documents, os.path.join(stage.app, "Documents"))

    @classmethod
    def _run(cls, stage):
        driver, shell, package = cls._start(stage)
        cls.feed.files[cls.archive_path] = package
        cls.before = contents(stage.app), contents(os.path.join(stage.home, "Documents"))
        cls.check = cls._call(driver, "plugin:updater|check")
        cls.refused = driver.execute_async(DOWNLOAD_AND_INSTALL, timeout=150)
        cls.refused_sent = cls.feed.sent.get(cls.archive_path, 0)
        cls.release_page_opened = e2e.wait_for(lambda: read_text(cls.opened), 15)
        new_driver = cls._restart(stage, driver)
        cls.running = shell.poll() is None
        cls.version_after = cls._call(new_driver, "plugin:app|version")
        cls.after = contents(stage.app), contents(os.path.join(stage.home, "Documents"))
        cls.beside = sorted(n for n in os.listdir(stage.root) if n.startswith(".app"))
        new_driver.end()

    def test_the_update_is_refused_and_the_release_page_opens(self):
        self.assertTrue(self.started_bridge, "the program's page never came up")
        self.assertTrue(self.check["ok"], self.check)
        self.assertEqual(self.refused["ok"], False, "the update replaced a folder holding the user's things")
        self.assertEqual(self.refused["error"], NOT_ITS_OWN_FOLDER)
        self.assertEqual(self.refused_sent, 0, "the package was fetched for a folder that is refused")
        self.assertEqual(self.release_page_opened, RELEASE_PAGE + "\n")

    def test_after_the_restart_the_users_things_are_as_they_were(self):
        self.assertTrue(self.restarted_bridge, "the restarted program's page never came up")
        self.assertTrue(self.running)
        self.assertEqual(self.version_after, {"ok": True, "value": VERSION})
        self.assertIn("statement.pdf", self.after[0])
        self.assertEqual(self.after, self.before)
        self.assertEqual(self.beside, [], "an update's folder was left beside the user's")


if __name__ == "__main__":
    unittest.main(verbosity=2)
