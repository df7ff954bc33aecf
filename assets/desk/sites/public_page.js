// The Public address page ("#public"): the account at Vellumark, the
// machines that publish and the parts of the one address, from the
// "public" op's overview. Each paint draws the page afresh; a paint that a
// later one overtook draws nothing more. Names, paths and errors are
// written as text, never as markup.

import { el, morphChildren } from "../lib/dom.js";
import { followAct, repeatKeys, startAct } from "../lib/keyed_acts.js";
import { postJSON } from "../lib/op.js";

// The public-address domain of this build.
export const PUBLIC_DOMAIN = "vellumark.page";

// The desk's text for an answer's code, else its error.
export function errorText(t, answer) {
  if (answer && answer.code) {
    const key = "pub_err_" + answer.code;
    const text = t(key);
    if (text !== key) return text;
  }
  return (answer && answer.error) || t("pub_not_saved");
}

async function publicOp(body) {
  try {
    const { status, answer } = await postJSON("/api/apps/public", body);
    return answer || { ok: false, error: "HTTP " + status };
  } catch (e) {
    return { ok: false, error: (e && e.message) || String(e), lost: Boolean(e && e.lost) };
  }
}

// host: the page's section; t: the desk's texts; ask, toast: the desk's
// question and passing message.
export function installPublicPage({ host, t, ask, toast }) {
  let generation = 0;

  // A press's act. When its answer did not come it may have been done: the
  // page says so and is drawn again from what the program knows, not left
  // as it stood before the press.
  async function act(body) {
    const answer = await publicOp(body);
    if (answer.lost) {
      toast(answer.error);
      paint();
    }
    return answer;
  }

  function link(href, text) {
    return el("a", { href, target: "_blank", rel: "noopener" }, text);
  }

  function gb(bytes) {
    return (Math.round((bytes / 1024 ** 3) * 10) / 10).toString();
  }

  function accountBox(view) {
    const box = el("div", { id: "pubpage-acct", className: "pubpage-acct" });
    if (!view.signed_in) {
      box.append(el("p", {}, view.unreached ? t("pub_unreached") : t("pub_signed_out")));
      return box;
    }
    if (view.name) {
      const url = view.url || "https://" + view.name + "." + PUBLIC_DOMAIN + "/";
      box.append(el("p", { className: "pubpage-address" }, link(url, url)));
    } else {
      box.append(el("p", {}, t("pub_no_name")));
    }
    const line = el("p", {}, t("pub_signed_in", { email: view.email || "" }), " ");
    const out = el("a", {
      href: "#public",
      className: "pubpage-signout",
      onclick: async (e) => {
        e.preventDefault();
        const answer = await act({ op: "signout" });
        if (!answer.lost) paint();
      },
    }, t("pub_sign_out"));
    line.append(out);
    const limits = view.limits || {};
    if (typeof limits.dayBytes === "number") {
      const amount = t("pub_day_gb", { gb: gb(limits.dayBytes) });
      line.append(" · ", limits.premium ? t("pub_premium", { amount }) : amount);
    }
    box.append(line);
    return box;
  }

  // A machine's switch under way, kept by the machine: the page drawn
  // again meanwhile shows what was asked, with the switch off until the
  // answer, not the state from before.
  const switches = repeatKeys("pub-machine");

  function machineCard(m) {
    const card = el("div", { className: "pubpage-machine", dataset: { machine: m.key, key: "m:" + m.key } });
    const box = el("input", { type: "checkbox", checked: !!m.on, onchange: switched });
    // The box drawn and the one in the page, which a redraw keeps; `words`
    // is what was asked ("on" or "off").
    const boxes = () => new Set([box, ...[...host.querySelectorAll(".pubpage-machine")]
      .filter((c) => c.dataset.machine === m.key).map((c) => c.querySelector('input[type="checkbox"]'))].filter(Boolean));
    const view = {
      busy(words) {
        for (const b of boxes()) {
          b.disabled = true;
          if (words) b.checked = words === "on";
        }
      },
      done: () => boxes().forEach((b) => (b.disabled = false)),
      failed: () => boxes().forEach((b) => (b.disabled = false)),
    };
    async function switched(e) {
      const want = e.currentTarget.checked;
      let answer = null;
      const begun = await startAct(switches.of(m.key), view, async (progress) => {
        progress(want ? "on" : "off");
        answer = await act({ op: "machine", machine: m.key, on: want });
      });
      if (!begun) return;
      switches.ended(m.key);
      if (!answer || answer.lost) return;
      if (!answer.ok) {
        toast(answer.error || t("pub_not_saved"));
        boxes().forEach((b) => (b.checked = !want));
        return;
      }
      if (answer.warning) toast(answer.warning);
      paint();
    }
    followAct(switches.of(m.key), view);
    card.append(el("h3", {}, m.label), el("label", { className: "pubpage-on" }, box, " ", t("pub_can_publish")));
    const parts = m.parts || [];
    if (m.error) {
      card.append(el("p", { className: "pubpage-error" }, m.error));
    } else if (parts.length) {
      let state;
      if (!m.on) state = t("pub_tunnel_off");
      else if (!m.tunnel) state = t("pub_tunnel_check");
      else if (m.tunnel.health === "ok") state = t("pub_tunnel_ok");
      else state = m.tunnel.error || t("pub_tunnel_not_yet");
      card.append(el("p", { className: "pubpage-tunnel" }, "● " + state));
    }
    if (!parts.length) card.append(el("p", { className: "note" }, t("pub_nothing")));
    for (const p of parts) card.append(partRow(p));
    return card;
  }

  function partRow(p) {
    const row = el("div", { className: "pubpage-part", dataset: { path: p.path, key: "p:" + p.deployment } });
    const change = el("button", {
      type: "button",
      onclick: () => {
        location.hash = "#services";
        window.dispatchEvent(new CustomEvent("desk-publish", { detail: { deployment: p.deployment } }));
      },
    }, t("pub_change"));
    const off = el("button", {
      type: "button",
      className: "pubpage-unpublish",
      onclick: async () => {
        if (!(await ask(t("pub_unpublish_ask")))) return;
        const answer = await act({ op: "unpublish", id: p.deployment });
        if (answer.lost) return;
        if (!answer.ok) return toast(errorText(t, answer));
        paint();
      },
    }, t("pub_unpublish"));
    row.append(
      el("code", {}, p.path),
      el("span", {}, " " + p.title + " · " + t("pub_port", { port: p.port }) + " "),
      link(p.url, p.url),
      " ",
      change,
      " ",
      off,
    );
    return row;
  }

  async function paint() {
    const mine = ++generation;
    const intro = el("p", { className: "pubpage-intro" }, introText(t, ""));
    const head = el("div", {}, el("h1", {}, t("view_public")), intro);
    // A redraw keeps the page as it stands until the new answer is here.
    if (!host.querySelector("#pubpage-machines")) host.replaceChildren(head, el("p", { className: "note" }, t("pub_moment")));
    const view = await publicOp({ op: "overview" });
    if (mine !== generation) return;
    if (!view.ok) {
      host.replaceChildren(head, el("p", { className: "pubpage-error", role: "alert" }, view.error || t("pub_not_saved")));
      return;
    }
    intro.textContent = introText(t, view.signed_in ? view.name : "");
    const list = el("div", { id: "pubpage-machines" });
    for (const m of view.machines || []) list.append(machineCard(m));
    const services = el("a", { href: "#services" }, t("pub_services"));
    // In place: a row that stands stays the node a press may be on.
    morphChildren(host, [
      head,
      accountBox(view),
      el("h2", {}, t("pub_machines")),
      list,
      el("p", { className: "note" }, t("pub_more") + " ", services),
    ]);
  }

  return { paint };
}

// The page's intro, with the account's name in place of "<name>" once
// there is one.
export function introText(t, name) {
  const words = t("pub_intro", { domain: PUBLIC_DOMAIN });
  return typeof name === "string" && name ? words.replace("<name>", name) : words;
}
