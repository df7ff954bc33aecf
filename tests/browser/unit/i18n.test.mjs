// The desk's texts and its choice of language.
import { test } from "node:test";
import assert from "node:assert/strict";

import { LANGS, TEXTS, chooseLang, htmlLang, normalizeLang, t } from "../../../assets/desk/lib/i18n.js";

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test("every text exists in the five languages with the same placeholders", () => {
  assert.deepEqual(LANGS, ["en", "zh", "zh-hant", "es", "pt"]);
  for (const [key, row] of Object.entries(TEXTS)) {
    assert.equal(row.length, 5, key);
    for (const text of row) assert.ok(typeof text === "string" && text.trim() !== "", key);
    for (const text of row) assert.deepEqual(placeholders(text), placeholders(row[0]), key + ": " + text);
  }
});

test("language tags map onto the desk's five languages", () => {
  const cases = [
    ["en", "en"], ["en-GB", "en"], ["EN_us", "en"],
    ["zh", "zh"], ["zh-CN", "zh"], ["zh-Hans-CN", "zh"], ["zh-SG", "zh"],
    ["zh-TW", "zh-hant"], ["zh-HK", "zh-hant"], ["zh-MO", "zh-hant"], ["zh-Hant", "zh-hant"], ["zh-hant", "zh-hant"],
    ["es", "es"], ["es-419", "es"], ["pt-BR", "pt"], ["pt-PT", "pt"],
    ["fr", null], ["de-DE", null], ["english", null], ["", null], [null, null], [undefined, null],
  ];
  for (const [tag, want] of cases) assert.equal(normalizeLang(tag), want, String(tag));
});

test("the query names the language and is remembered; else the remembered one, the browser's, English", () => {
  const cases = [
    { name: "query", in: { query: "es", stored: "pt", browser: "zh-CN" }, want: { lang: "es", remember: "es" } },
    { name: "query as the window writes it", in: { query: "zh-Hant", stored: null, browser: "en" }, want: { lang: "zh-hant", remember: "zh-hant" } },
    { name: "unknown query falls through", in: { query: "fr", stored: "pt", browser: "en" }, want: { lang: "pt", remember: null } },
    { name: "remembered", in: { query: null, stored: "pt", browser: "es-ES" }, want: { lang: "pt", remember: null } },
    { name: "browser", in: { query: null, stored: null, browser: "zh-TW" }, want: { lang: "zh-hant", remember: null } },
    { name: "unusable remembered value", in: { query: "", stored: "xx", browser: "es-MX" }, want: { lang: "es", remember: null } },
    { name: "nothing known", in: { query: null, stored: null, browser: "de" }, want: { lang: "en", remember: null } },
    { name: "no browser language", in: {}, want: { lang: "en", remember: null } },
  ];
  for (const c of cases) assert.deepEqual(chooseLang(c.in), c.want, c.name);
});

test("texts fill their placeholders in the language asked for", () => {
  assert.equal(t("tab_close", { name: "Notes" }, "en"), "Close Notes");
  assert.equal(t("tab_close", { name: "Notes" }, "pt"), "Fechar Notes");
  assert.equal(t("apps_error", { error: "{name}" }, "en"), "Your apps could not be loaded: {name}", "values are not filled again");
  assert.equal(t("tab_close", {}, "en"), "Close {name}", "a missing value stays visible");
  assert.equal(t("no_such_key", {}, "es"), "no_such_key");
  assert.equal(t("view_apps", {}, "klingon"), "Apps");
});

test("the page's lang attribute names the script for Chinese", () => {
  assert.equal(htmlLang("zh"), "zh-Hans");
  assert.equal(htmlLang("zh-hant"), "zh-Hant");
  assert.equal(htmlLang("pt"), "pt");
});

test("a count of one reads in the singular", () => {
  assert.equal(t("code_lines", { n: 1 }, "en"), "1 line");
  assert.equal(t("code_lines", { n: 2 }, "en"), "2 lines");
  assert.equal(t("code_lines", { n: 0 }, "es"), "0 líneas");
  assert.equal(t("code_data_files_only", { n: 1 }, "en"), "Keeps 1 data file.");
  assert.equal(t("teams_host_errors", { n: 1 }, "pt"), "1 erro");
  assert.equal(t("teams_host_errors", { n: 3 }, "en"), "3 errors");
  assert.equal(t("code_lines", { n: "1" }, "en"), "1 lines", "only the number one");
  // Every English text that counts things by {n} has its singular, but for
  // limits ("at most {n} …"), which are never one.
  for (const [key, row] of Object.entries(TEXTS)) {
    if (key.endsWith("_one") || !/\{n\} [a-z]+s\b/.test(row[0]) || /at most \{n\}/i.test(row[0])) continue;
    assert.ok(TEXTS[key + "_one"], key + " has no singular: " + row[0]);
  }
});
