// The build panel: the person says what an app should do (or how to change
// the open one), attaches files or a sketch, and watches the build stream in
// as steps and answers; when it is done the app opens in its frame. The
// stream rules are pure functions (node's test runner checks them); the
// panel itself runs on the page's one thread.

import { openInk } from "./ink.js";

export const MAX_FILES = 8;
export const MAX_FILE_BYTES = 4 * 1024 * 1024;

// One step line as the chat keeps it: the tool's name, then the first
// non-empty of the call's "path", "function" or "page".
export function stepLine(name, input) {
  const inp = input && typeof input === "object" ? input : {};
  for (const key of ["path", "function", "page"]) {
    const v = inp[key];
    if (typeof v === "string" && v.trim() !== "") return name + " " + v;
  }
  return String(name || "");
}

// Splits a newline-delimited JSON stream as it arrives: push gives the
// complete values so far, end the last one without a line break. Lines that
// are not JSON are skipped.
export function ndjsonReader() {
  let pending = "";
  const parse = (lines) => {
    const out = [];
    for (const line of lines) {
      if (line.trim() === "") continue;
      try {
        out.push(JSON.parse(line));
      } catch {
        // Not an event.
      }
    }
    return out;
  };
  return {
    push(text) {
      pending += text;
      const lines = pending.split("\n");
      pending = lines.pop();
      return parse(lines);
    },
    end() {
      const last = pending;
      pending = "";
      return parse([last]);
    },
  };
}

// What an event does to the panel's log, in the chat's roles: {role: "ai",
// text} for an answer, {role: "step", line} for a tool call, {role: "bad",
// text} for an error, {role: "delta", text} for a piece of an answer being
// written, {role: "done"} at the end; null for the rest (start, ping,
// session, tool results).
export function eventEntry(e) {
  if (!e || typeof e !== "object") return null;
  switch (e.type) {
    case "assistant":
      return typeof e.text === "string" && e.text !== "" ? { role: "ai", text: e.text } : null;
    case "delta":
      return typeof e.text === "string" && e.text !== "" ? { role: "delta", text: e.text } : null;
    case "tool_call":
      return typeof e.name === "string" ? { role: "step", line: stepLine(e.name, e.input) } : null;
    case "error":
      return { role: "bad", text: typeof e.message === "string" && e.message ? e.message : null };
    case "done":
      return { role: "done" };
    default:
      return null;
  }
}

// The ask's "Next:" line (the agent's suggested asks), taken off the text.
export function splitNext(text) {
  const lines = String(text).split("\n");
  for (let i = lines.length - 1; i >= 0; i--) {
    const m = /^\s*`?Next:\s*(.+?)`?\s*$/.exec(lines[i]);
    if (!m) continue;
    const asks = m[1].split("|").map((s) => s.trim()).filter(Boolean).slice(0, 3);
    lines.splice(i, 1);
    return { text: lines.join("\n").trim(), next: asks };
  }
  return { text: String(text), next: [] };
}

function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error || new Error("unreadable"));
    reader.readAsDataURL(file);
  });
}

// desk: {t, lang, toast, appByID(id), reload() (a promise), open(id),
// reopen(id) (reloads a shown frame), current() (the app on screen or null)}.
export function installBuildPanel(desk) {
  const $ = (sel) => document.querySelector(sel);
  const panel = $("#build-panel");
  const head = $("#build-head");
  const note = $("#build-note");
  const log = $("#build-log");
  const form = $("#build-form");
  const prompt = $("#build-prompt");
  const files = $("#build-files");
  const fileInput = $("#build-file");
  const send = $("#build-send");
  const stop = $("#build-stop");
  const { t } = desk;

  const s = {
    id: "", // the app being changed; "" for a new one
    attached: [], // {name, mime, data}
    running: null, // {controller, id}
    writing: null, // the answer being written by deltas
    steps: null, // the current group of steps
  };

  function setTarget(id) {
    s.id = id || "";
    const app = s.id ? desk.appByID(s.id) : null;
    head.textContent = s.id ? t("build_change", { name: (app && app.name) || s.id }) : t("build_new");
    prompt.placeholder = s.id ? t("build_ph_change") : t("build_ph_new");
  }

  function add(role, text) {
    const li = document.createElement("li");
    li.className = "build-entry";
    li.dataset.role = role;
    if (text !== undefined) li.textContent = text;
    log.append(li);
    li.scrollIntoView({ block: "nearest" });
    return li;
  }

  function closeSteps() {
    s.steps = null;
  }

  function addStep(line) {
    s.writing = null;
    if (!s.steps) {
      const li = add("steps");
      s.steps = document.createElement("ul");
      li.append(s.steps);
    }
    const step = document.createElement("li");
    step.className = "build-step";
    step.textContent = line;
    s.steps.append(step);
    step.scrollIntoView({ block: "nearest" });
  }

  function addAnswer(text) {
    closeSteps();
    const { text: said, next } = splitNext(text);
    const li = s.writing || add("ai");
    s.writing = null;
    li.textContent = said;
    if (next.length) {
      const row = document.createElement("div");
      row.className = "build-next";
      for (const n of next) {
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = n;
        b.addEventListener("click", () => {
          prompt.value = n;
          prompt.focus();
        });
        row.append(b);
      }
      li.append(row);
    }
  }

  function renderFiles() {
    files.replaceChildren(
      ...s.attached.map((f, i) => {
        const li = document.createElement("li");
        li.className = "build-file";
        li.textContent = "📎 " + f.name;
        const x = document.createElement("button");
        x.type = "button";
        x.textContent = "×";
        x.setAttribute("aria-label", t("build_unattach", { name: f.name }));
        x.addEventListener("click", () => {
          s.attached.splice(i, 1);
          renderFiles();
        });
        li.append(x);
        return li;
      }),
    );
    files.hidden = s.attached.length === 0;
  }

  async function attach(list) {
    for (const file of list) {
      if (s.attached.length >= MAX_FILES) {
        desk.toast(t("build_too_many", { n: MAX_FILES }));
        break;
      }
      if (file.size > MAX_FILE_BYTES) {
        desk.toast(t("build_too_large", { name: file.name }));
        continue;
      }
      try {
        s.attached.push({ name: file.name, mime: file.type || "text/plain", data: await readAsBase64(file) });
      } catch {
        desk.toast(t("build_unreadable", { name: file.name }));
      }
    }
    renderFiles();
  }

  function setRunning(run) {
    s.running = run;
    send.hidden = Boolean(run);
    stop.hidden = !run;
    prompt.disabled = Boolean(run);
    panel.dataset.state = run ? "running" : "idle";
  }

  async function start(e) {
    if (e) e.preventDefault();
    if (s.running) return;
    const text = prompt.value.trim();
    if (!text) {
      desk.toast(t("build_say"));
      prompt.focus();
      return;
    }
    const body = { prompt: text, attachments: s.attached };
    if (s.id) body.id = s.id;
    const names = s.attached.map((f) => f.name);
    add("user", names.length ? text + "\n\n📎 " + names.join(", ") : text);
    s.writing = null;
    closeSteps();
    const controller = new AbortController();
    setRunning({ controller, id: s.id });
    let ended = false;
    let failed = false;
    let id = s.id;
    try {
      const r = await fetch("/api/apps/build", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(body),
        signal: controller.signal,
      });
      if (!r.ok || !r.body) {
        let message = "HTTP " + r.status;
        try {
          const a = await r.json();
          if (a && a.error) message = a.error;
        } catch {
          // No JSON answer: the status says it.
        }
        add("bad", message);
        failed = true;
        return;
      }
      id = r.headers.get("x-app-id") || id;
      s.running.id = id;
      prompt.value = "";
      s.attached = [];
      renderFiles();
      if (!s.id && id) {
        // A new app exists from now on: list it and follow it.
        setTarget(id);
        desk.reload();
      }
      const reader = r.body.getReader();
      const decoder = new TextDecoder();
      const lines = ndjsonReader();
      const take = (events) => {
        for (const ev of events) {
          const entry = eventEntry(ev);
          if (!entry) continue;
          if (entry.role === "step") addStep(entry.line);
          else if (entry.role === "delta") {
            closeSteps();
            if (!s.writing) s.writing = add("ai", "");
            s.writing.textContent += entry.text;
          } else if (entry.role === "ai") addAnswer(entry.text);
          else if (entry.role === "bad") {
            closeSteps();
            s.writing = null;
            add("bad", entry.text || t("build_failed"));
            failed = true;
          } else if (entry.role === "done") ended = true;
        }
      };
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        take(lines.push(decoder.decode(value, { stream: true })));
      }
      take(lines.end());
    } catch (err) {
      if (err && err.name === "AbortError") add("note", t("build_stopped"));
      else {
        add("bad", String((err && err.message) || err));
        failed = true;
      }
    } finally {
      closeSteps();
      s.writing = null;
      setRunning(null);
    }
    if (ended && !failed) add("note", t("build_done"));
    if (ended && id) {
      await desk.reload();
      // The app's name as the build left it.
      if (!s.running && s.id === id) setTarget(id);
      desk.reopen(id);
      desk.open(id);
    }
  }

  async function stopBuild() {
    const run = s.running;
    if (!run) return;
    try {
      await fetch("/api/apps/build_stop", {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ id: run.id }),
      });
    } catch {
      // Ending the stream below stops it all the same.
    }
    run.controller.abort();
  }

  async function sketch() {
    const got = await openInk({ lang: desk.lang(), text: prompt.value });
    if (!got) return;
    if (got.text) prompt.value = got.text;
    if (got.picture) {
      if (s.attached.length >= MAX_FILES) desk.toast(t("build_too_many", { n: MAX_FILES }));
      else s.attached.push(got.picture);
      renderFiles();
    }
  }

  function open(id, text = "", line = "") {
    if (!s.running) {
      if ((id || "") !== s.id) log.replaceChildren();
      setTarget(id);
    }
    note.textContent = line;
    note.hidden = !line;
    if (text) prompt.value = text;
    panel.hidden = false;
    prompt.focus();
  }

  form.addEventListener("submit", start);
  prompt.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) start(e);
  });
  stop.addEventListener("click", stopBuild);
  $("#build-close").addEventListener("click", () => {
    panel.hidden = true;
  });
  $("#build-sketch").addEventListener("click", () => sketch().catch((e) => desk.toast(e.message)));
  fileInput.addEventListener("change", () => {
    attach([...fileInput.files]).finally(() => (fileInput.value = ""));
  });
  setRunning(null);
  renderFiles();
  setTarget("");

  return {
    // A new app (no id) or a change of the app `id`; `text` prefills the ask.
    open,
    close: () => (panel.hidden = true),
    running: () => Boolean(s.running),
  };
}
