// The plan banner: while the page is visible it asks /api/plans every 4 s,
// and while a plan waits for the person's answer it shows the plan's title
// with a Review button that opens the approval page. Runs on the page's one
// thread.

import { el } from "../lib/dom.js";
import { newestReading } from "../lib/op.js";

const POLL = 4000;

// ui: {t}.
export function installPlanBanner(ui) {
  const { t } = ui;
  const banner = el("div", { className: "plan-banner", id: "plan-banner", role: "alert", hidden: true });
  const text = el("span", { className: "plan-banner-text" });
  const review = el("button", { type: "button", className: "plan-banner-review" }, t("plan_review"));
  banner.append(text, review);
  document.body.prepend(banner);
  let waiting = null;
  // The plan the banner showed as a press on Review began: a look that
  // lands while the button is held down draws a newer plan in its place,
  // and the press still opens the one the person read. That one's own page
  // says so when it no longer waits.
  let pressed = null;
  // The timer's look and the page shown again's may overlap.
  const looking = newestReading();

  const began = (e) => {
    if (e.type === "pointerdown" || e.key === "Enter" || e.key === " ") pressed = waiting;
  };
  review.addEventListener("pointerdown", began);
  review.addEventListener("keydown", began);
  // The click comes in the same task as the release: after it the press is
  // over, and a later click without one (a screen reader's) opens what shows.
  const ended = () => setTimeout(() => (pressed = null));
  for (const type of ["pointerup", "pointercancel", "keyup"]) window.addEventListener(type, ended, true);
  review.addEventListener("click", () => {
    const plan = pressed || waiting;
    pressed = null;
    if (!plan) return;
    const url = "/plan?id=" + encodeURIComponent(plan.id);
    const opened = window.open(url, "tessary-plan-" + plan.id, "width=760,height=820");
    if (!opened) location.href = url;
  });

  async function look() {
    if (document.visibilityState !== "visible") return;
    const newest = looking();
    let plans = [];
    try {
      const r = await fetch("/api/plans", { cache: "no-store" });
      const j = await r.json();
      if (j.ok) plans = j.plans || [];
    } catch {
      return;
    }
    if (!newest()) return;
    waiting = plans.find((p) => p.status === "waiting") || null;
    banner.hidden = !waiting;
    if (waiting) {
      text.textContent = t("plan_banner", { title: waiting.title });
      review.textContent = t("plan_review");
    }
  }

  look();
  setInterval(look, POLL);
  document.addEventListener("visibilitychange", look);
}
