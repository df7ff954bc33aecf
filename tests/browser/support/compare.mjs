// The build chat's before-and-after entries as the page draws them, for the
// tests that picture an app in one colour a version.

// Each compare entry shown: its captions and the colour low in the middle
// of each picture, once `n` entries are there with every picture drawn.
export async function compares(p, n) {
  const entries = p.locator('.build-entry[data-role="compare"]');
  await entries.nth(n - 1).waitFor({ timeout: 30000 });
  // Pictures are asked for as their entry comes into sight. A picture the
  // program could not take says so in its figure and is not asked again.
  await p.waitForFunction(
    (n) => {
      const figs = [...document.querySelectorAll('.build-entry[data-role="compare"] figure')];
      const waiting = figs.find((f) => !f.querySelector(".onapp-tile-note").textContent &&
        !(f.querySelector("img").complete && f.querySelector("img").naturalWidth > 0));
      if (waiting) waiting.scrollIntoView({ block: "center" });
      return figs.length === 2 * n && !waiting;
    },
    n,
    { timeout: 60000 },
  );
  const missing = await entries.evaluateAll((els) => els.flatMap((e) => [...e.querySelectorAll("figure")]
    .filter((f) => f.querySelector(".onapp-tile-note").textContent)
    .map((f) => f.querySelector("figcaption").textContent + ": " + f.querySelector(".onapp-tile-note").textContent)));
  if (missing.length) throw new Error("pictures not taken: " + missing.join("; "));
  return entries.evaluateAll((els) =>
    els.filter((e) => !e.hidden && e.offsetHeight > 0).map((e) =>
      [...e.querySelectorAll("figure")].map((f) => {
        const img = f.querySelector("img");
        const c = document.createElement("canvas");
        c.width = img.naturalWidth;
        c.height = img.naturalHeight;
        const g = c.getContext("2d");
        g.drawImage(img, 0, 0);
        const [r, gr, b] = g.getImageData(Math.floor(c.width / 2), Math.floor(c.height * 0.8), 1, 1).data;
        return { caption: f.querySelector("figcaption").textContent, colour: [r, gr, b] };
      })));
}

export const near = (got, want) => got.every((v, i) => Math.abs(v - want[i]) <= 12);
