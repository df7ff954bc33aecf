// A small choice of the AI model for one ask, filled from /api/plugins'
// "models" and "model_default". Until the person picks one, value() is ""
// and the caller leaves "model" out, so the agent's own setting holds.

import { el } from "./dom.js";
import { servedByProgram } from "./frames.js";
import { t } from "./i18n.js";

let listed = null;

// The program's model list, asked once per page.
function modelList() {
  // A page the program did not serve asks the program nothing.
  if (!servedByProgram(location)) return Promise.resolve({ models: [], fallback: "" });
  if (!listed) {
    listed = fetch("/api/plugins", { cache: "no-store" })
      .then((r) => (r.ok ? r.json() : {}))
      .then((a) => ({
        models: Array.isArray(a.models) ? a.models.filter((m) => m && typeof m.id === "string" && m.id !== "") : [],
        fallback: typeof a.model_default === "string" ? a.model_default : "",
      }))
      .catch(() => {
        listed = null;
        return { models: [], fallback: "" };
      });
  }
  return listed;
}

export function modelChoice({ label } = {}) {
  const select = el("select", { className: "model-choice-select" });
  const first = el("option", { value: "" }, t("model_default"));
  select.append(first);
  const wrap = el("label", { className: "model-choice" }, el("span", { className: "model-choice-label" }, label || t("model_label")), select);
  modelList().then(({ models, fallback }) => {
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
