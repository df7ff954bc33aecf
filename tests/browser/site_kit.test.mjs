// The site kit's visitor-facing files in Debian's chromium: page.html with
// every section template filled, under each look's site.css (the look's
// tokens, then base.css), in the light and the dark scheme and at phone
// width. Screenshots under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { repoRoot } from "./support/program.mjs";

const kit = path.join(repoRoot, "assets", "sitekit");

// The same order the hub writes: vars, light tokens (each sorted by name),
// then the dark scheme or a dark-only declaration, then base.css.
function lookCSS(look, base) {
  const line = (indent, [k, v]) => `${indent}${k}: ${v};\n`;
  const sorted = (o) => Object.entries(o).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  let css = `/* site.css: the look "${look.label}" (Tessary's site kit). Change the tokens to change the whole site. */\n:root {\n`;
  for (const t of sorted(look.vars)) css += line("  ", t);
  for (const t of sorted(look.light)) css += line("  ", t);
  if (Object.keys(look.dark).length) {
    css += "  color-scheme: light dark;\n}\n@media (prefers-color-scheme: dark) {\n  :root {\n";
    for (const t of sorted(look.dark)) css += line("    ", t);
    css += "  }\n}\n";
  } else {
    css += "  color-scheme: dark;\n}\n";
  }
  return css + "\n" + base;
}

function rgb(hex) {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
}

let dir;
let looks;
const browsers = {};

describe("the site kit's page, sections and looks", () => {
  before(async () => {
    dir = await mkdtemp(path.join(os.tmpdir(), "tessary-sitekit-"));
    looks = JSON.parse(await readFile(path.join(kit, "looks.json"), "utf8")).looks;
    const base = await readFile(path.join(kit, "base.css"), "utf8");
    const skeleton = await readFile(path.join(kit, "page.html"), "utf8");
    const names = (await readdir(path.join(kit, "sections"))).filter((f) => f.endsWith(".html")).sort();
    assert.equal(names.length, 17);
    const fill = (html) => html.replace(/\[([A-Z$+][^\[\]\n<>]{0,60})\]/g, (_, t) => t);
    let header = "";
    let footer = "";
    let sections = "";
    for (const name of names) {
      const html = await readFile(path.join(kit, "sections", name), "utf8");
      if (name === "header.html") header = fill(html);
      else if (name === "footer.html") footer = fill(html);
      else sections += fill(html);
    }
    const page = fill(
      skeleton
        .replace("<!-- site:header -->\n<!-- /site:header -->", `<!-- site:header -->\n${header}<!-- /site:header -->`)
        .replace("<!-- site:footer -->\n<!-- /site:footer -->", `<!-- site:footer -->\n${footer}<!-- /site:footer -->`)
        .replace("[sections]", sections),
    );
    for (const [key, look] of Object.entries(looks)) {
      await writeFile(path.join(dir, `${key}.css`), lookCSS(look, base));
      await writeFile(path.join(dir, `${key}.html`), page.replace('href="site.css"', `href="${key}.css"`));
    }
    browsers.light = await launchBrowser({ colorScheme: "light" });
    browsers.dark = await launchBrowser({ colorScheme: "dark" });
  });
  after(async () => {
    for (const b of Object.values(browsers)) await b.close();
    await rm(dir, { recursive: true, force: true });
  });

  for (const scheme of ["light", "dark"]) {
    test(`every look in the ${scheme} scheme takes its tokens`, async () => {
      const page = await browsers[scheme].context.newPage();
      for (const [key, look] of Object.entries(looks)) {
        await page.goto(pathToFileURL(path.join(dir, `${key}.html`)).href);
        const tokens = scheme === "dark" && Object.keys(look.dark).length ? look.dark : look.light;
        const seen = await page.evaluate(() => {
          const style = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
          return {
            bg: style("body", "backgroundColor"),
            text: style("body", "color"),
            btn: style(".hero .btn", "backgroundColor"),
            ink: style(".hero .btn", "color"),
            current: document.querySelectorAll(".site-nav a").length,
            sticky: style(".site-header", "position"),
            summary: getComputedStyle(document.querySelector(".faq summary"), "::after").content,
            overflow: document.scrollingElement.scrollWidth - window.innerWidth,
          };
        });
        assert.equal(seen.bg, rgb(tokens["--bg"]), `${key} ${scheme} background`);
        assert.equal(seen.text, rgb(tokens["--text"]), `${key} ${scheme} text`);
        assert.equal(seen.btn, rgb(tokens["--brand"]), `${key} ${scheme} button`);
        assert.equal(seen.ink, rgb(tokens["--brand-ink"]), `${key} ${scheme} button ink`);
        assert.equal(seen.current, 3);
        assert.equal(seen.sticky, "sticky");
        assert.equal(seen.summary, '"+"');
        assert.ok(seen.overflow <= 0, `${key}: nothing wider than the window`);
        await keepScreenshot(page, `sitekit-${key}-${scheme}`);
      }
      await page.close();
    });
  }

  test("at phone width nothing is wider than the screen and the header is not sticky", async () => {
    const page = await browsers.light.context.newPage();
    await page.setViewportSize({ width: 360, height: 740 });
    for (const key of Object.keys(looks)) {
      await page.goto(pathToFileURL(path.join(dir, `${key}.html`)).href);
      const seen = await page.evaluate(() => ({
        overflow: document.scrollingElement.scrollWidth - window.innerWidth,
        sticky: getComputedStyle(document.querySelector(".site-header")).position,
        docs: getComputedStyle(document.querySelector(".doc-layout")).gridTemplateColumns.split(" ").length,
      }));
      assert.ok(seen.overflow <= 0, `${key}: ${seen.overflow}px wider than a phone`);
      assert.equal(seen.sticky, "static");
      assert.equal(seen.docs, 1);
    }
    await keepScreenshot(page, "sitekit-phone");
    await page.close();
  });
});
