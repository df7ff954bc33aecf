// The rules of the desk's backups, kept apart from the page so they can be
// tested alone: the saved file's name, what counts as a backup file, and
// which of its apps are here already.

// "corvane-YYYY-MM-DD.corvane-backup.json" from the local date.
export function backupFileName(date) {
  const two = (n) => String(n).padStart(2, "0");
  return "corvane-" + date.getFullYear() + "-" + two(date.getMonth() + 1) + "-" + two(date.getDate()) +
    ".corvane-backup.json";
}

// The backup in a file's text, or null when it is not JSON with
// "corvane_backup" 1 and an "apps" list.
export function readBackup(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  if (value.corvane_backup !== 1 || !Array.isArray(value.apps)) return null;
  return value;
}

// The ids of the backup's apps that the desk already has.
export function clashes(backup, haveIDs) {
  const have = new Set(haveIDs);
  return backup.apps.map((a) => a && a.id).filter((id) => typeof id === "string" && have.has(id));
}

// The backup's "made" time for the question, in the desk's language; the
// text as it came when it is no time.
export function madeText(made, locale) {
  const when = new Date(made);
  if (typeof made !== "string" || Number.isNaN(when.getTime())) return String(made ?? "");
  return when.toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
}
