// A small choice of the AI model for one ask, filled from /api/plugins'
// "models" and "model_default" (for the code chat, which runs Claude Code
// whichever agent is chosen, "code_models" and "code_model_default").
// Until the person picks one, value() is "" and the caller leaves "model"
// out, so the agent's own setting holds.

import { el } from "./dom.js";
import { servedByProgram } from "./frames.js";
import { t } from "./i18n.js";

let listed = null;

// The program's model list, asked once per page.
function modelList() {
  // A page the program did not serve asks the program nothing.
  const none = { models: [], fallback: "" };
  if (!servedByProgram(location)) return Promise.resolve({ agent: none, code: none });
  const models = (list) => (Array.isArray(list) ? list.filter((m) => m && typeof m.id === "string" && m.id !== "") : []);
  const text = (v) => (typeof v === "string" ? v : "");
  if (!listed) {
    listed = fetch("/api/plugins", { cache: "no-store" })
      .then((r) => (r.ok ? r.json() : {}))
      .then((a) => ({
        agent: { models: models(a.models), fallback: text(a.model_default) },
        code: { models: models(a.code_models), fallback: text(a.code_model_default) },
      }))
      .catch(() => {
        listed = null;
        return { agent: none, code: none };
      });
  }
  return listed;
}

// code: the choice is of Claude Code's models.
export function modelChoice({ label, code = false } = {}) {
  const select = el("select", { className: "model-choice-select" });
  const first = el("option", { value: "" }, t("model_default"));
  select.append(first);
  const wrap = el("label", { className: "model-choice" }, el("span", { className: "model-choice-label" }, label || t("model_label")), select);
  modelList().then((lists) => {
    const { models, fallback } = code ? lists.code : lists.agent;
    if (fallback) first.textContent = t("model_default_named", { model: labelOf(models, fallback) });
    for (const m of models) select.append(el("option", { value: m.id }, m.label || m.id));
    wrap.hidden = models.length === 0;
  });
  return { el: wrap, value: () => select.value };
}

function labelOf(models, id) {
  const m = models.find((x) => x.id === id);
  return (m && m.label) || id;
}
