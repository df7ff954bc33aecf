// The share sheet's own rules: who gets a version, the team's rules that
// would refuse an app, and the page's check of a Gallery setup file; and
// the team views' one draw at a time.
import { test } from "node:test";
import assert from "node:assert/strict";

import { audienceOf, hostAllowed, oneDrawAtATime, ruleWarnings, setupProblem } from "../../../assets/desk/teams/teams.js";

const t = (key, vars = {}) => key + (Object.keys(vars).length ? " " + JSON.stringify(vars) : "");

test("who gets it: nothing ticked is no audience; owners alone is no roles", () => {
  for (const [pick, want] of [
    [{}, null],
    [{ owners: true }, { roles: [], members: [] }],
    [{ cashiers: true, kitchens: true }, { roles: ["cashier", "kitchen"], members: [] }],
    [{ people: new Set(["p1", "p2"]) }, { roles: [], members: ["p1", "p2"] }],
  ]) assert.deepEqual(audienceOf(pick), want);
});

test("the team's rules: AI, and internet hosts from a list of domains and their subdomains", () => {
  for (const [host, domains, want] of [
    ["api.example.com", ["example.com"], true],
    ["example.com", ["example.com"], true],
    ["API.Example.com", [".example.com"], true],
    ["badexample.com", ["example.com"], false],
    ["example.com.evil.net", ["example.com"], false],
  ]) assert.equal(hostAllowed(host, domains), want, host);
  assert.deepEqual(ruleWarnings({ ai: false, hosts_only: false }, ["ai"], [], t), ["tshare_rule_ai"]);
  assert.deepEqual(ruleWarnings({ ai: true, hosts_only: true, hosts: ["example.com"] }, ["net"], ["a.example.com", "x.org"], t),
    ['tshare_rule_hosts {"hosts":"x.org"}']);
  assert.deepEqual(ruleWarnings({ ai: true, hosts_only: true, hosts: null }, ["kv"], ["x.org"], t), []);
  assert.deepEqual(ruleWarnings(undefined, ["ai"], [], t), []);
});

test("a Gallery setup file: blank is none, else preset 1 for this app with a data object", () => {
  const bad = 'tgal_setup_bad {"app":"clock"}';
  for (const [text, want] of [
    ["  ", ""],
    ['{"tessary_preset":1,"app":"clock","data":{}}', ""],
    ['{"tessary_preset":1,"app":"timer","data":{}}', bad],
    ['{"tessary_preset":2,"app":"clock","data":{}}', bad],
    ['{"tessary_preset":1,"app":"clock","data":[]}', bad],
    ["{not json", bad],
    [" ".repeat(262145), ""],
    ["x".repeat(262145), "tgal_setup_big"],
  ]) assert.equal(setupProblem(text, "clock", t), want, text.slice(0, 40));
});

test("one draw at a time: asks during a draw make one draw after it, forced if one was, and wait for it", async () => {
  const made = [];
  const readings = [];
  const draw = oneDrawAtATime((force) => {
    made.push(force);
    return new Promise((resolve) => readings.push(resolve));
  });
  const first = draw();
  await Promise.resolve();
  // Two presses while the first reading is on its way.
  let pressed = 0;
  const a = draw(true).then(() => pressed++);
  const b = draw().then(() => pressed++);
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(made, [false]);
  readings[0]();
  await first;
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(made, [false, true]);
  assert.equal(pressed, 0, "a press's draw is not done before the draw made after it");
  readings[1]();
  await Promise.all([a, b]);
  assert.equal(pressed, 2);
  // Idle again: the next ask draws at once.
  const later = draw();
  await Promise.resolve();
  assert.deepEqual(made, [false, true, false]);
  readings[2]();
  await later;
});
