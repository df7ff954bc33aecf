// The build button over an own app's page: a plain link to this computer's
// desk builder for the app. It gives the page no power, and it only ever
// leads to the local desk.
(() => {
  const script = document.currentScript;
  const href = script && script.getAttribute("data-href");
  if (!href || window.top !== window) return;
  if (!/^http:\/\/127\.0\.0\.1(:\d+)?\/desk\/#build=[a-z0-9-]+$/.test(href)) return;

  const place = () => {
    if (document.querySelector("tessary-build-button")) return;
    if (!customElements.get("tessary-build-button")) {
      customElements.define("tessary-build-button", class extends HTMLElement {});
    }
    const host = document.createElement("tessary-build-button");
    host.style.cssText =
      "all:initial;position:fixed;right:14px;bottom:14px;z-index:2147483647;";
    // Closed, so the app's styles and scripts cannot reach inside.
    const root = host.attachShadow({ mode: "closed" });
    root.innerHTML = `<style>
a{all:initial;box-sizing:border-box;display:flex;align-items:center;justify-content:center;
width:36px;height:36px;border-radius:50%;background:rgba(20,20,24,.9);color:#fff;
font:18px/1 system-ui,sans-serif;cursor:pointer;opacity:.72;
box-shadow:0 2px 8px rgba(0,0,0,.3);transition:transform .15s,opacity .15s}
a:hover,a:focus-visible{opacity:1;transform:scale(1.08)}
a:focus-visible{outline:2px solid #8ab4ff;outline-offset:2px}
@media print{a{display:none}}
</style><a aria-label="Build this app" title="Build this app in Tessary">✏️</a>`;
    root.querySelector("a").href = href;
    // On the root element, outside the body: an app that rewrites its body
    // keeps the button.
    document.documentElement.appendChild(host);
  };
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", place, { once: true });
  } else {
    place();
  }
})();
