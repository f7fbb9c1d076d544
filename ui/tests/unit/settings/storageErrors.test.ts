import { afterEach, expect, test } from "vitest";
import { setLocale } from "../../../src/services/i18n";
import { storageLocationErrorMessage } from "../../../src/services/desktop";

afterEach(() => setLocale("zh-CN"));

// Each refusal of a new storage location reads as its own cause; a swapped pair sends the user the
// wrong way (a "file, not a folder" told as "not writable").
test.each([
  ["storage_location.not_absolute", "Pick a full absolute path (for example /mnt/data/MZData)."],
  ["storage_location.not_a_directory", "That location is a file — pick a folder."],
  ["storage_location.create_failed", "Could not create that folder: the drive may not exist, or permission is missing."],
  ["storage_location.not_writable", "That location is not writable — pick another folder."],
  ["storage_location.nested", "The location can't be inside the app data directory or its parent; pick a separate folder."],
  ["storage_location.not_empty", "That folder already holds other files. Pick an empty folder, or create a new one for the data."],
  [
    "storage_location.edge_whitespace",
    "That folder's name begins or ends with a space, which the storage location can't keep. Rename the folder or pick another one.",
  ],
  ["storage_location.write_failed", "The storage location could not be saved. Please try again."],
  ["storage_location.migration_in_progress", "A data migration is running; the location can't be changed until it finishes."],
  [{ code: "storage_location.migration_unfinished" }, /^A previous migration didn't finish/],
  [
    { code: "storage_location.insufficient_space", requiredBytes: 5368709120, availableBytes: 1073741824 },
    "Not enough free space at the target: 5.0 GB required, 1.0 GB available. Free up space or pick another drive.",
  ],
  [{ code: "storage_location.insufficient_space", requiredBytes: 5368709120 }, "Not enough free space at the target. Free up space or pick another drive."],
  ["storage_location.something_new", "The storage location was not set. Please try again."],
  [42, "The storage location was not set. Please try again."],
])("%j reads %j", (value, text) => {
  setLocale("en-US");
  const message = storageLocationErrorMessage(value);
  if (typeof text === "string") expect(message).toBe(text);
  else expect(message).toMatch(text);
});

test("a folder name edged with a space is told why in Chinese too", () => {
  setLocale("zh-CN");
  expect(storageLocationErrorMessage({ code: "storage_location.edge_whitespace" })).toBe(
    "该文件夹的名称以空格开头或结尾，存储位置无法记下这样的路径。请将文件夹重命名，或选择其他文件夹。",
  );
});
