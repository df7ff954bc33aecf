// The phone button of the Discuss and Fix boxes, the "From your phone"
// tray's "Put in …", and the TVs under the Phone page's Devices, against
// the real program, the stand-in relay (the TVs' boards) and this test
// playing the paired phone on the hub port. Screenshots are kept under
// build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import dgram from "node:dgram";

import { answerWords, holdAnswer, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { pairedPhone } from "./support/phone.mjs";
import { hubToken } from "./support/plans.mjs";
import { request, startProgram } from "./support/program.mjs";
import { openSealed, startRelay } from "./support/relay.mjs";

const TV = "livingtv01";
const TV_KEY = Buffer.from([...Array(32).keys()]);
const PNG = Buffer.from(
  "89504e470d0a1a0a0000000d4948445200000001000000010806000000" +
    "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082",
  "hex",
);

let relay;
let program;
let browser;
let token;

before(async () => {
  relay = await startRelay();
  program = await startProgram({
    apps: { notes: { "plugin.json": JSON.stringify({ name: "Notes" }), "index.html": "<p>notes</p>" } },
    config: { relay: relay.url },
  });
  token = await hubToken(program);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
  relay?.child.stdin.end();
});

const phone = (method, path, body) => pairedPhone(program, token).call(method, path, body);
const nextItem = (kind) => pairedPhone(program, token).nextItem(kind, "input");

// The TV's board: every message the computer left there, opened.
async function board(n) {
  const { posts } = await relay.call({ op: "wait_board", tv: TV, n });
  return posts.map((p) => JSON.parse(openSealed(TV_KEY, p).toString("utf8")));
}

// A desk page at `hash`; `probed` settles when the page first asked
// whether a phone is paired.
async function newPage(hash) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const probed = page.waitForResponse((r) => r.url().endsWith("/api/apps/phone_photo"));
  await page.goto(program.deskURL + hash);
  return { page, errors, probed };
}

async function openDiscuss(page) {
  await page.locator("#appbar-discuss").click();
  await page.locator("#discuss").waitFor();
}

test("the phone button shows in Discuss and Fix only once a phone is paired, and fills the box", async () => {
  // No phone has looked yet: not paired.
  let { page, errors, probed } = await newPage("#app/notes");
  await openDiscuss(page);
  await probed;
  assert.equal(await page.locator("#discuss .discuss-phone").isVisible(), false);
  await page.evaluate(() => { location.hash = "#repair"; });
  await page.locator("#fix .fix-prompt").waitFor();
  assert.equal(await page.locator("#fix .fix-phone").isVisible(), false);
  await page.close();

  await phone("GET", "/hub/outbox?wait=0&caps=input");
  ({ page, errors } = await newPage("#repair"));
  await page.locator("#fix .fix-phone").waitFor();
  await page.evaluate(() => { location.hash = "#app/notes"; });
  await openDiscuss(page);
  await page.locator("#discuss .discuss-phone").waitFor();
  await page.setViewportSize({ width: 1200, height: 800 });
  await keepScreenshot(page, "devices-discuss-phone-1200");
  await page.setViewportSize({ width: 390, height: 800 });
  await keepScreenshot(page, "devices-discuss-phone-390");
  await page.setViewportSize({ width: 1200, height: 800 });

  await page.locator("#discuss textarea").fill("For the list:");
  await page.locator("#discuss .discuss-phone").click();
  await page.locator("dialog.phone-menu button", { hasText: "🎤 Say it" }).click();
  await page.locator("dialog.phone-sheet h2", { hasText: "📱 Say it on your phone" }).waitFor();
  const item = await nextItem("input");
  assert.deepEqual(item.kinds, ["text"]);
  assert.equal(item.name, "Discuss · Notes");
  assert.deepEqual(await phone("POST", "/hub/input", { id: item.id, items: [{ kind: "text", text: "buy milk" }] }),
    { status: 200, body: { ok: true } });
  await page.locator(".toast", { hasText: "From your phone: in Discuss · Notes" }).waitFor();
  assert.equal(await page.locator("#discuss textarea").inputValue(), "For the list:\nbuy milk");
  // Filled, never sent.
  assert.equal(await page.locator('#discuss .discuss-log li').count(), 0);

  // Sent to the Build box while only Discuss is on screen: the tray, then
  // "Put in Discuss · Notes".
  const sent = await phone("POST", "/hub/input", { target: "box:build", items: [{ kind: "text", text: "eggs" }] });
  assert.equal(sent.status, 200);
  const tray = page.locator("button.phone-tray");
  await tray.waitFor();
  await tray.click();
  const sheet = page.locator("dialog.phone-tray-sheet");
  await sheet.locator("text=eggs").waitFor();
  await keepScreenshot(page, "devices-tray");
  await sheet.locator("button", { hasText: "Put in Discuss · Notes" }).click();
  await tray.waitFor({ state: "hidden" });
  assert.equal(await page.locator("#discuss textarea").inputValue(), "For the list:\nbuy milk\neggs");
  assert.deepEqual(errors, []);
  await page.close();
});

// Whether this computer's own address toward the network is a private one
// (the TV video program test's home network), as the program finds it.
async function onHomeNetwork() {
  const s = dgram.createSocket("udp4");
  try {
    await new Promise((resolve, reject) => s.connect(9, "192.0.2.1", (e) => (e ? reject(e) : resolve())));
    const a = s.address().address.split(".").map(Number);
    return a[0] === 10 || (a[0] === 172 && a[1] >= 16 && a[1] < 32) || (a[0] === 192 && a[1] === 168);
  } catch {
    return false;
  } finally {
    s.close();
  }
}

test("Devices lists the paired TVs and shows texts, pages, boards, pictures and videos on them", async () => {
  const k = TV_KEY.toString("base64url");
  assert.deepEqual(await phone("POST", "/hub/tv", { op: "add", id: TV, k, name: "Living room" }), { status: 200, body: { ok: true } });
  await board(1); // the hello
  const { page, errors } = await newPage("#phone");
  const row = page.locator(`.devices-tv[data-tv="${TV}"]`);
  await row.locator(".tv-name", { hasText: "Living room" }).waitFor();
  const note = row.locator(".devices-note");
  // Does `act` and gives the note once the TV op answered and the page has
  // read the answer.
  const said = async (act) => {
    const answered = page.waitForResponse((r) => /\/api\/apps\/tv(_video)?(\?|$)/.test(r.url()));
    await act();
    await answered;
    await note.filter({ hasNotText: "Sending to Living room…" }).waitFor();
    return note.textContent();
  };
  const show = (kind, words) => said(async () => {
    await row.locator(".tv-kind").selectOption(kind);
    if (words !== undefined) await row.locator(".tv-words").fill(words);
    await row.locator(".tv-show").click();
  });
  const file = (input, name, mimeType, buffer) => said(() => row.locator(input).setInputFiles({ name, mimeType, buffer }));

  const sent = "Sent to Living room.";
  assert.equal(await show("text", "Dinner is ready"), sent);
  assert.equal(await show("web", "https://example.org/menu"), sent);
  assert.equal(await show("web", "http://example.org/menu"), "an https address");
  assert.equal(await show("board", "Homework first"), sent);
  assert.equal(await file(".tv-picture-file", "dot.png", "image/png", PNG), sent);
  assert.equal(await file(".tv-picture-file", "empty.png", "image/png", Buffer.alloc(0)), "no picture");
  // A file that is no picture is refused on the page: nothing reaches the TV.
  await row.locator(".tv-picture-file").setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("buy milk\n") });
  await note.filter({ hasText: /^not a picture$/ }).waitFor();
  assert.equal(await note.getAttribute("data-kind"), "error");
  assert.equal(await show("stop"), sent);
  const got = (await board(7)).slice(1);
  assert.deepEqual(got.map((m) => [m.kind, m.text ?? null, m.url ?? null]), [
    ["text", "Dinner is ready", null],
    ["web", null, "https://example.org/menu"],
    ["board", "Homework first", null],
    ["image", null, null],
    ["stop", null, null],
  ]);
  assert.equal(got[3].mime, "image/png");
  const dropped = await relay.call({ op: "drop", id: got[3].drop.id });
  assert.ok(dropped.body, "the picture was dropped at the relay");
  await page.setViewportSize({ width: 1200, height: 800 });
  await keepScreenshot(page, "devices-tvs-1200");
  await page.setViewportSize({ width: 390, height: 900 });
  await keepScreenshot(page, "devices-tvs-390");
  await page.setViewportSize({ width: 1200, height: 800 });

  // A video file: refused when it is not one, else served on the home
  // network (or refused where there is none).
  assert.equal(await file(".tv-video-file", "clip.avi", "video/x-msvideo", Buffer.from("avi")),
    "a video file (.mp4, .webm, .mov, .m4v, .mkv)");
  const played = await file(".tv-video-file", "clip.mp4", "video/mp4", Buffer.from("not really a film"));
  if (await onHomeNetwork()) {
    assert.match(played, /^Living room plays the video from http:\/\/[0-9.]+:[0-9]+\/tv\/[0-9a-f]{32}\.mp4$/);
    const [video] = (await board(7)).slice(6);
    assert.equal(video.kind, "video");
  } else {
    assert.equal(played, "this computer is not on a home network (a private address) the TV can reach");
  }
  const get = await request(program.deskPort, "/api/apps/tv_video?tv=" + TV + "&name=a.mp4");
  assert.deepEqual(JSON.parse(get.body), { ok: false, error: "POST the file" });

  // Rename, then the TV makes a new code, then Forget after a question.
  await row.locator(".tv-rename").click();
  await answerWords(page, "Kitchen");
  await row.locator(".tv-name", { hasText: "Kitchen" }).waitFor();
  await relay.call({ op: "board_gone", tv: TV });
  assert.equal(await show("text", "Still there?"), "the TV is gone (it made a new code): add it again on the phone");
  await row.locator(".tv-forget").click();
  await page.locator("#ask[open]").waitFor();
  assert.match(await page.locator("#ask-text").textContent(), /^Forget the TV “Kitchen”\?/);
  await page.locator('#ask button[value="yes"]').click();
  await row.waitFor({ state: "detached" });
  await page.locator(".devices-tvs + .devices-note", { hasText: "No TV yet" }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

// A list read after a rename answers last, after the Forget that followed
// had its list drawn: the TV forgotten does not come back from it.
test("a TV list overtaken by a later one does not bring back a forgotten TV", async () => {
  const id = "studytv0001";
  const k = Buffer.alloc(32, 7).toString("base64url");
  assert.deepEqual(await phone("POST", "/hub/tv", { op: "add", id, k, name: "Den" }), { status: 200, body: { ok: true } });
  const { page, errors } = await newPage("#phone");
  const row = page.locator(`.devices-tv[data-tv="${id}"]`);
  await row.locator(".tv-name", { hasText: "Den" }).waitFor();

  // The list as the program gives it now, handed over later.
  const stale = await holdAnswer(page, "**/api/apps/tv", (r) => JSON.parse(r.postData() || "{}").op === "list");
  await row.locator(".tv-rename").click();
  await answerWords(page, "Study");
  await stale.kept;
  await row.locator(".tv-forget").click();
  await page.locator("#ask[open]").waitFor();
  await page.locator('#ask button[value="yes"]').click();
  await row.waitFor({ state: "detached" });
  await stale.release();
  assert.equal(await row.count(), 0);
  await page.unroute("**/api/apps/tv");
  assert.deepEqual(errors, []);
  await page.close();
});

// The phone forgets a TV while a desk page shows it: a send pressed on the
// row drawn before is refused, and the page draws the TV gone and says why
// instead of keeping a row that every press is refused on.
test("a send on a TV the phone forgot meanwhile draws it gone", async () => {
  const k = Buffer.alloc(32, 9).toString("base64url");
  const { page, errors } = await newPage("#phone");
  const sends = [
    ["Show", async (row) => {
      await row.locator(".tv-words").fill("Lunch");
      await row.locator(".tv-show").click();
    }],
    ["Picture", (row) => row.locator(".tv-picture-file").setInputFiles({ name: "dot.png", mimeType: "image/png", buffer: PNG })],
  ];
  for (const [name, press] of sends) {
    const id = "porchtv" + name.toLowerCase();
    assert.deepEqual(await phone("POST", "/hub/tv", { op: "add", id, k, name }), { status: 200, body: { ok: true } });
    await page.reload();
    const row = page.locator(`.devices-tv[data-tv="${id}"]`);
    await row.locator(".tv-name", { hasText: name }).waitFor();
    assert.deepEqual(await phone("POST", "/hub/tv", { op: "forget", id }), { status: 200, body: { ok: true } });
    const refused = page.waitForResponse((r) => r.url().endsWith("/api/apps/tv") && JSON.parse(r.request().postData() || "{}").op !== "list");
    await press(row);
    assert.deepEqual(await (await refused).json(), { ok: false, error: "no such TV" });
    await row.waitFor({ state: "detached" });
    await page.locator(".devices-tvs + .devices-note", { hasText: `“${name}” is no longer among your TVs` }).waitFor();
  }
  assert.deepEqual(errors, []);
  await page.close();
});
