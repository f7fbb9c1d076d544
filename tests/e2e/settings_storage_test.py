#!/usr/bin/env python3
"""Moving the data folder from the settings page of the real window, driven through WebKitWebDriver:
the storage section asks the shell's folder dialog (answered by the test hook), records the new
location, shows the planned migration, and after a restart shows the move complete with the new
location; every file of the old data root is then in the new root with the same checksum, and its
folders (empty ones too) and links (at every depth, as links) with it. A location inside the data root
asked for from the page is refused and leaves no folder behind, a folder whose name ends with a space is
refused for that (the user's own "sp" beside it is neither judged nor used), and a folder that already
holds the user's own files is refused with a message in the section, its files untouched. A move that cannot
finish is given up: the next start is on the old root and brings back what had moved.

usage: settings_storage_test.py <mirelo-zandit-desktop>
"""

import hashlib
import os
import unittest

import mz_e2e as e2e
from webdriver import Driver

e2e.program_path()  # takes the program off the command line before unittest reads it
# Names the migration never moves (the log folder is merged instead).
NOT_MOVED = {"logs", ".runtime.lock", "coach-debug.log", "coach-error.log", "desktop-runtime.json",
             "storage-location.json", "storage-migration.json"}
SEEDED = {
    "sessions/7/video.mp4": 3 * 1024 * 1024,
    "runs/run-1/video-1.mp4": 5 * 1024 * 1024,
    "runs/run-1/video-1.receipt.json": 900,
    "raw-input/buffer.bin": 700 * 1024,
    "notes.txt": 12,
    "runs/run-1/my-notes.txt": 40,
}
# Empty folders at the top and deeper.
EMPTY_FOLDERS = ["exports", "empty-top", "runs/run-1/empty/deeper"]
# Links at every depth: to a file, to a folder, dangling, out of the root ({outside} is replaced), and one
# back up to its own folder.
LINKS = {
    "latest": "runs/run-1/video-1.mp4",
    "runs-link": "runs",
    "dangling-top": "nowhere.bin",
    "runs/last": "run-1/video-1.mp4",
    "runs/outside": "{outside}",
    "runs/run-1/up": "../../notes.txt",
    "runs/run-1/dangling": "gone.bin",
    "runs/run-1/outside-file": "{outside}/precious.bin",
    "runs/run-1/self": "..",
    "runs/run-1/empty/deeper/deep-link": "../../video-1.mp4",
}

# The section's visible state: the current location, the migration line and the restart note.
READ_SECTION = """
const text = (role) => { const el = document.querySelector('[data-role="' + role + '"]'); return el ? el.textContent : null; };
const visible = !!document.querySelector('section#storage:not([hidden])');
return { visible, root: text('effective-root'), migration: text('migration-line'), pending: text('restart-pending'),
         error: text('location-error') };
"""

CLICK_BUTTON = """
const label = arguments[0];
const scope = arguments[1] ? document.querySelector(arguments[1]) : document;
const button = scope && Array.from(scope.querySelectorAll('button')).find((b) => b.textContent.trim() === label && !b.disabled);
if (button) button.click();
return !!button;
"""

# The confirmation being asked: the one before it stays in the page while it fades out, and its button
# then answers nothing.
OPEN_DIALOG = '.mz-dialog[data-state="open"]'

# The change command from the page itself, answering the rejection's code.
ASK_LOCATION = """
window.__MZ_IPC__.invoke('desktop_set_storage_location', { path: arguments[0] })
  .then(() => done('accepted'), (e) => done(e && e.code ? e.code : String(e)));
"""


def checksums(root):
    """{relative path: sha256} of the files below the root that a move carries; "dir" for a folder and
    "link:<text>" for a link (never followed)."""
    out = {}
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if rel_folder == ".":
            dirs[:] = [d for d in dirs if d not in NOT_MOVED]
            files = [f for f in files if f not in NOT_MOVED]
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.normpath(os.path.join(rel_folder, name))
            if os.path.islink(path):
                out[rel] = "link:" + os.readlink(path)
            elif os.path.isdir(path):
                out[rel] = "dir"
            else:
                with open(path, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
    return out


class StorageSection(e2e.StagedTest):
    """Starts of the program on one stage with the storage section open; no tests of its own."""

    @classmethod
    def _launch(cls, stage):
        driver = Driver(stage)
        env = driver.automation_env()
        env["MZ_TEST_DIALOG_ANSWER_FILE"] = cls.answers
        shell = stage.start(extra_env=env)
        driver.connect(timeout=90)
        driver.set_script_timeout(90000)
        driver.wait_for_bridge(60)
        driver.open_settled_page("/settings#storage")
        return driver, shell

    @classmethod
    def _section(cls, driver, condition, timeout):
        """Polls the storage section until `condition` holds; returns the last state and every migration line seen."""
        seen = []
        last = {}

        def probe():
            nonlocal last
            try:
                last = driver.execute(READ_SECTION) or {}
            except Exception:  # the page may be between documents
                return None
            if last.get("migration") and (not seen or seen[-1] != last["migration"]):
                seen.append(last["migration"])
            return condition(last)
        e2e.wait_for(probe, timeout, step=0.1)
        return last, seen

    @classmethod
    def _seed(cls, stage):
        """Fills the data root with the user's tree and answers the folder dialog with the new root."""
        cls.old_root = stage.data_root
        cls.new_root = os.path.realpath(os.path.join(stage.root, "moved data"))
        for rel, size in SEEDED.items():
            path = os.path.join(cls.old_root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
        for rel in EMPTY_FOLDERS:
            os.makedirs(os.path.join(cls.old_root, rel), exist_ok=True)
        cls.outside = os.path.join(stage.root, "outside")
        os.makedirs(cls.outside)
        with open(os.path.join(cls.outside, "precious.bin"), "wb") as f:
            f.write(b"keep me")
        for rel, to in LINKS.items():
            os.symlink(to.replace("{outside}", cls.outside), os.path.join(cls.old_root, rel))
        # A folder of the user's: a file, an empty folder and a link.
        cls.users_folder = os.path.join(stage.root, "my documents")
        os.makedirs(os.path.join(cls.users_folder, "photos"))
        with open(os.path.join(cls.users_folder, "thesis.txt"), "w") as f:
            f.write("chapter one")
        os.symlink(cls.outside, os.path.join(cls.users_folder, "outside-link"))
        cls.users_folder_before = checksums(cls.users_folder)
        cls.answers = os.path.join(stage.root, "dialog-answers.txt")
        with open(cls.answers, "w") as f:
            f.write(cls.users_folder + "\n" + cls.new_root + "\n")

    @classmethod
    def _choose_new_root(cls, driver):
        cls.clicked_change = driver.execute(CLICK_BUTTON, ["Change location…", None])
        cls.clicked_confirm = e2e.wait_for(lambda: driver.execute(CLICK_BUTTON, ["Confirm", OPEN_DIALOG]), 90)
        return cls._section(driver, lambda s: s.get("pending") and s.get("migration"), 90)[0]


def folder_state(folder):
    """The folder's entries and the modification times of the folder and each entry."""
    names = sorted(os.listdir(folder))
    return names, [os.lstat(os.path.join(folder, name)).st_mtime_ns for name in ["."] + names]


class MoveTheDataFolder(StorageSection):
    stage_name = "settings-storage"

    @classmethod
    def _run(cls, stage):
        cls._seed(stage)
        # A folder whose name ends with a space, chosen first; the user's empty "sp" lies beside it.
        cls.edge_folder = os.path.join(stage.root, "sp ")
        cls.sibling = os.path.join(stage.root, "sp")
        os.makedirs(cls.edge_folder)
        os.makedirs(cls.sibling)
        cls.edge_before = [folder_state(cls.edge_folder), folder_state(cls.sibling)]
        with open(cls.answers, "w") as f:
            f.write(cls.edge_folder + "\n" + cls.users_folder + "\n" + cls.new_root + "\n")

        # First launch: choose the new folder.
        driver, shell = cls._launch(stage)
        cls.before_change, _ = cls._section(driver, lambda s: s.get("visible") and (s.get("root") or "").startswith("/"), 90)
        cls.inner_answers = [driver.execute_async(ASK_LOCATION, [os.path.join(cls.old_root, inner)])
                             for inner in ("inner", "nested-test/deeper")]
        cls.inner_left = [name for name in ("inner", "nested-test") if os.path.lexists(os.path.join(cls.old_root, name))]
        cls.clicked_edge_folder = driver.execute(CLICK_BUTTON, ["Change location…", None]) and e2e.wait_for(
            lambda: driver.execute(CLICK_BUTTON, ["Confirm", OPEN_DIALOG]), 90)
        cls.edge_refused, _ = cls._section(driver, lambda s: s.get("error"), 90)
        cls.edge_after = [folder_state(cls.edge_folder), folder_state(cls.sibling)]
        cls.pointer_after_edge = os.path.lexists(os.path.join(cls.old_root, "storage-location.json"))
        # A folder of the user's own files next: refused, the section says why.
        cls.clicked_users_folder = driver.execute(CLICK_BUTTON, ["Change location…", None]) and e2e.wait_for(
            lambda: driver.execute(CLICK_BUTTON, ["Confirm", OPEN_DIALOG]), 90)
        cls.refused, _ = cls._section(driver, lambda s: s.get("error") not in (None, cls.edge_refused.get("error")), 90)
        cls.users_folder_after = checksums(cls.users_folder)
        cls.after_change = cls._choose_new_root(driver)
        cls.first_exit = driver.close_program(shell)
        cls.sums_before = checksums(cls.old_root)

        # Second launch: the move runs and the section follows it to the end.
        driver, shell = cls._launch(stage)
        cls.after_restart, cls.lines = cls._section(
            driver, lambda s: s.get("migration") == "Data migration complete." and s.get("root") == cls.new_root, 120)
        cls.second_exit = driver.close_program(shell)
        cls.sums_after = checksums(cls.new_root)
        cls.left_in_old = checksums(cls.old_root)
        with open(cls.answers) as f:
            cls.unused_answers = f.read()

    def test_the_section_records_the_chosen_folder_for_the_next_start(self):
        self.assertEqual(self.before_change.get("root"), self.old_root)
        self.assertTrue(self.clicked_change)
        self.assertTrue(self.clicked_confirm)
        self.assertEqual(self.unused_answers, "", "the folder dialog was not asked")
        self.assertIsNone(self.after_change.get("error"))
        self.assertEqual(self.after_change.get("pending"),
                         'Changed to "%s" — takes effect after you restart the app; data is migrated automatically during startup.'
                         % self.new_root)
        self.assertEqual(self.after_change.get("migration"), "Migration starts the next time the app starts.")
        self.assertEqual(self.first_exit, 0)

    def test_after_the_restart_the_section_shows_the_move_complete_at_the_new_location(self):
        self.assertEqual(self.after_restart.get("root"), self.new_root, self.after_restart)
        self.assertEqual(self.after_restart.get("migration"), "Data migration complete.", self.lines)
        self.assertIsNone(self.after_restart.get("pending"))
        # Whatever the section showed on the way is a line of a running or finished move.
        for line in self.lines:
            self.assertRegex(line, r"^(Migrating data: .*|Data migration complete\.)$")
        self.assertEqual(self.second_exit, 0)

    def test_a_location_inside_the_data_root_is_refused_and_leaves_nothing(self):
        self.assertEqual(self.inner_answers, ["storage_location.nested"] * 2)
        self.assertEqual(self.inner_left, [])

    def test_a_folder_whose_name_ends_with_a_space_is_refused_for_that_and_the_one_beside_it_is_left_alone(self):
        self.assertTrue(self.clicked_edge_folder)
        self.assertEqual(self.edge_refused.get("error"),
                         "That folder's name begins or ends with a space, which the storage location can't keep. "
                         "Rename the folder or pick another one.")
        self.assertEqual(self.edge_after, self.edge_before)
        self.assertFalse(self.pointer_after_edge)

    def test_a_folder_holding_the_users_own_files_is_refused_with_a_reason_and_left_alone(self):
        self.assertTrue(self.clicked_users_folder)
        self.assertEqual(self.refused.get("error"),
                         "That folder already holds other files. Pick an empty folder, or create a new one for the data.")
        self.assertEqual(self.users_folder_after, self.users_folder_before)
        self.assertEqual(set(self.users_folder_before), {"photos", "thesis.txt", "outside-link"})

    def test_every_file_folder_and_link_of_the_old_root_is_in_the_new_root_unchanged(self):
        for rel in list(SEEDED) + EMPTY_FOLDERS:
            self.assertIn(rel, self.sums_before)
        for rel, to in LINKS.items():
            self.assertEqual(self.sums_before.get(rel), "link:" + to.replace("{outside}", self.outside))
        missing_or_changed = {rel: digest for rel, digest in self.sums_before.items() if self.sums_after.get(rel) != digest}
        self.assertEqual(missing_or_changed, {})
        self.assertEqual({rel for rel in self.left_in_old if rel in self.sums_before}, set())
        with open(os.path.join(self.outside, "precious.bin"), "rb") as f:
            self.assertEqual(f.read(), b"keep me")


class AMoveThatCannotFinish(StorageSection):
    """After choosing the folder the user puts a link named "runs" there (their own): the move cannot put
    the recordings there, so it is given up; the next start is on the old root and brings back what had
    moved, and the chosen folder keeps only what the user had put there."""
    stage_name = "settings-storage-given-up"

    @classmethod
    def _run(cls, stage):
        cls._seed(stage)
        cls.elsewhere = os.path.join(stage.root, "elsewhere")
        os.makedirs(cls.elsewhere)
        with open(cls.answers, "w") as f:
            f.write(cls.new_root + "\n")

        driver, shell = cls._launch(stage)
        cls._section(driver, lambda s: s.get("visible") and (s.get("root") or "").startswith("/"), 90)
        cls._choose_new_root(driver)
        driver.close_program(shell)
        os.symlink(cls.elsewhere, os.path.join(cls.new_root, "runs"))
        cls.sums_before = checksums(cls.old_root)

        # The move starts on the new root, fails at "runs" and plans the way back.
        driver, shell = cls._launch(stage)
        cls.given_up, cls.lines = cls._section(
            driver, lambda s: s.get("root") == cls.new_root and s.get("pending") and "brought back" in (s.get("migration") or ""), 120)
        driver.close_program(shell)

        # The next start is on the old root again and brings everything back.
        driver, shell = cls._launch(stage)
        cls.back, _ = cls._section(
            driver, lambda s: s.get("migration") == "Data migration complete." and s.get("root") == cls.old_root, 120)
        driver.close_program(shell)
        cls.sums_after = checksums(cls.old_root)
        cls.in_new_root = sorted(os.listdir(cls.new_root))
        cls.in_elsewhere = os.listdir(cls.elsewhere)

    def test_the_failed_move_points_the_next_start_at_the_old_root(self):
        self.assertEqual(self.given_up.get("pending"),
                         'Changed to "%s" — takes effect after you restart the app; data is migrated automatically during startup.'
                         % self.old_root, self.given_up)
        # The section says the move could not finish, why (the entry that failed), and that the data comes back.
        self.assertRegex(self.given_up.get("migration") or "",
                         r"^The move to the new location could not finish \(runs: .+\)\. "
                         r"The data already moved is brought back to the old location at the next start\.$")

    def test_the_next_start_runs_on_the_old_root_with_everything_back(self):
        self.assertEqual(self.back.get("root"), self.old_root, self.back)
        self.assertIsNone(self.back.get("pending"))
        missing_or_changed = {rel: digest for rel, digest in self.sums_before.items() if self.sums_after.get(rel) != digest}
        self.assertEqual(missing_or_changed, {})
        # Only the user's own link, besides the program's own files of the start that ran there (its log
        # is merged into the old root's, never moved).
        self.assertEqual([name for name in self.in_new_root if name not in NOT_MOVED], ["runs"])
        self.assertEqual(self.in_elsewhere, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
