// The desk's backup rules: the saved file's name from the local date, what
// counts as a backup file, and which of its apps are here already.
import { test } from "node:test";
import assert from "node:assert/strict";

import { backupFileName, clashes, madeText, readBackup } from "../../../assets/desk/repair/backup_model.js";

test("the file is named after the local date", () => {
  assert.equal(backupFileName(new Date(2026, 0, 5, 23, 59)), "corvane-2026-01-05.corvane-backup.json");
  assert.equal(backupFileName(new Date(2026, 11, 17, 0, 1)), "corvane-2026-12-17.corvane-backup.json");
});

test("only JSON with corvane_backup 1 and a list of apps is a backup", () => {
  for (const [text, ok] of [
    ['{"corvane_backup":1,"apps":[]}', true],
    ['{"corvane_backup":1,"apps":[{"id":"a"}],"docs":{}}', true],
    ['{"corvane_backup":2,"apps":[]}', false],
    ['{"corvane_backup":"1","apps":[]}', false],
    ['{"corvane_backup":1}', false],
    ['{"corvane_backup":1,"apps":{}}', false],
    ["[1]", false],
    ["null", false],
    ["not json", false],
  ]) assert.equal(readBackup(text) !== null, ok, text);
});

test("clashes are the backup's apps that are here", () => {
  const backup = { apps: [{ id: "a" }, { id: "b" }, null, { id: 3 }, { id: "c" }] };
  assert.deepEqual(clashes(backup, ["c", "a", "x"]), ["a", "c"]);
  assert.deepEqual(clashes(backup, []), []);
});

test("the made time reads in the desk's language, else as it came", () => {
  assert.match(madeText("2026-12-17T04:05:06Z", "en-US"), /2026/);
  assert.equal(madeText("yesterday", "en-US"), "yesterday");
  assert.equal(madeText(undefined, "en-US"), "");
});
