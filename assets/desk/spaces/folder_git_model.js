// What the git dialog of a folder space offers for a folder's state: pure,
// so the rules are tested without a page.

// The buttons that make sense now. `status` is the folder_git op's status.
export function gitButtons(status) {
  if (!status || !status.git) return { init: true };
  const merging = !!status.merging;
  const open = (status.conflicts || []).length > 0;
  return {
    commit: !merging,
    pull: !!status.remote && !merging,
    push: !!status.remote && !merging,
    remote: !merging,
    finish: merging && !open,
    abort: merging,
    resolve: open,
  };
}

// The button to show as the main one: what the last refusal asks for
// first, else what the state calls for; "" when nothing stands out.
export function mainButton(status, lastKind = "") {
  if (lastKind === "need_pull") return "pull";
  if (lastKind === "commit_first") return "commit";
  const b = gitButtons(status);
  if (b.init) return "init";
  if (b.finish) return "finish";
  if (b.resolve) return "";
  if ((status.changes || []).length > 0) return "commit";
  if (status.behind > 0) return "pull";
  if (status.ahead > 0) return "push";
  return "";
}

// One line on where the folder stands, as text keys and their values.
export function stateLine(status) {
  if (!status || !status.git) return [["git_not_repo", {}]];
  const out = [["git_branch", { branch: status.branch || "?" }]];
  if (status.ahead > 0) out.push(["git_ahead", { n: status.ahead }]);
  if (status.behind > 0) out.push(["git_behind", { n: status.behind }]);
  if (status.merging) out.push(["git_merging", {}]);
  else if ((status.changes || []).length === 0) out.push(["git_clean", {}]);
  return out;
}
