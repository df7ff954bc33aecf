// The Phone view's list of the apps on the paired phone, each with a way to
// bring a copy here as an own app (or to open the copy already here).

import { el } from "../lib/dom.js";
import { followAct, repeatKeys, startAct } from "../lib/keyed_acts.js";
import { postJSON } from "../lib/op.js";
import { installDevices } from "./devices.js";

export function installPhoneApps({ t, toast, ask, served, reload, open }) {
  const view = document.querySelector('section.view[data-view="phone"]');
  if (!view) return;
  const list = el("ul", { className: "phone-apps" });
  const status = el("p", { className: "phone-status" });
  const look = el("button", { type: "button", className: "build-tool" }, t("phone_apps_look"));
  view.append(el("h2", {}, t("phone_apps_title")), el("p", {}, look), status, list);

  async function call(body) {
    try {
      const { answer } = await postJSON("/api/apps/phone_apps", body);
      if (answer && answer.ok) return answer;
      throw new Error((answer && answer.error) || t("phone_offline"));
    } catch (e) {
      throw e instanceof Error ? e : new Error(t("phone_offline"));
    }
  }

  // Each Bring of a phone app is an act of its own.
  const brings = repeatKeys("phone-bring");

  function row(app) {
    const name = typeof app.name === "string" && app.name ? app.name : app.id;
    const item = el("li", {}, el("span", {}, (typeof app.icon === "string" ? app.icon + " " : "") + name));
    if (typeof app.here === "string") {
      const b = el("button", { type: "button", className: "build-tool" }, t("phone_apps_open"));
      b.addEventListener("click", () => open(app.here));
      item.append(b);
    }
    const bring = el("button", { type: "button", className: "build-tool" },
      t(typeof app.here === "string" ? "phone_apps_again" : "phone_apps_bring"));
    // A Bring waits on the phone: the list read again meanwhile draws a row
    // that follows it, instead of offering Bring a second time.
    const key = brings.of(app.id);
    const view = { busy: () => (bring.disabled = true), done: () => (bring.disabled = false), failed: () => (bring.disabled = false) };
    bring.addEventListener("click", async () => {
      const begun = await startAct(key, view, async () => {
        status.textContent = t("phone_apps_bringing", { name });
        try {
          const { app: got } = await call({ op: "bring", app: app.id });
          status.textContent = "";
          await reload();
          open(got.id);
        } catch (e) {
          status.textContent = e.message;
          throw e;
        }
      });
      // Ended: a Bring from now on is a new one.
      if (begun) brings.ended(app.id);
    });
    followAct(key, view);
    item.append(bring);
    return item;
  }

  look.addEventListener("click", async () => {
    look.disabled = true;
    status.textContent = t("phone_apps_asking");
    list.replaceChildren();
    try {
      const { apps } = await call({ op: "list" });
      const shown = (apps || []).filter((a) => a && typeof a.id === "string");
      status.textContent = shown.length ? "" : t("phone_apps_none");
      list.replaceChildren(...shown.map(row));
    } catch (e) {
      status.textContent = e.message;
      toast(e.message);
    } finally {
      look.disabled = false;
    }
  });
  // The TVs and servers, after the phone's own apps.
  if (served) installDevices({ t, toast, ask, view });
}
