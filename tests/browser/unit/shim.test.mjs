// The bridge client's rules, run without a page: which mode an address puts
// the page in, which desk messages it takes, picture sizes, room names,
// sheet texts, the send sheet's links and the WAV file of the recorder.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import vm from "node:vm";
import { ostrelShimSource } from "../support/ostrel_shim.mjs";

const source = ostrelShimSource();
const ctx = vm.createContext({ URLSearchParams, URL, atob, TextDecoder });
vm.runInContext(source, ctx);
const shim = ctx.ostrelShim;
const plain = (v) => JSON.parse(JSON.stringify(v));

test("the address and the host page's variables choose the mode", () => {
  const cases = [
    { name: "an app page", path: "/app/notes/", q: "", want: { id: "notes", kept: false, preview: false, was: false } },
    { name: "a kept version", path: "/app/notes/~was/20250101-120000/", q: "", want: { id: "notes", kept: true, was: true } },
    { name: "a kept version's inner page", path: "/app/notes/~was/v1/sub/page.html", q: "", want: { kept: true, was: true } },
    { name: "~was further down is no version", path: "/app/notes/sub/~was/v1/", q: "", want: { kept: false, was: false } },
    { name: "the builder's preview", path: "/app/notes/", q: "?desk_look=1", want: { preview: true, kept: false } },
    { name: "a walkthrough", path: "/app/notes/", q: "?desk_look=1&desk_try=1", want: { preview: true, tryMode: true, kept: true } },
    { name: "desk_try alone is nothing", path: "/app/notes/", q: "?desk_try=1", want: { preview: false, tryMode: false, kept: false } },
    { name: "an escaped id", path: "/app/my%2Dapp/", q: "", want: { id: "my-app" } },
    { name: "not under /app/", path: "/index.html", q: "", want: { id: "", kept: false } },
    { name: "a forced theme", path: "/app/notes/", q: "?desk_theme=dark", want: { theme: "dark" } },
    { name: "another theme is not forced", path: "/app/notes/", q: "?desk_theme=sepia", want: { theme: null } },
    { name: "a style outside the preview is ignored", path: "/app/notes/", q: "?desk_style=Ym9keXt9", want: { style: null } },
    { name: "a style in the preview", path: "/app/notes/", q: "?desk_look=1&desk_style=Ym9keXt9", want: { style: "Ym9keXt9" } },
    { name: "a probe", path: "/app/notes/", q: "?__ostrel_probe=abcdefghij&x=<script>", want: { probe: "abcdefghij" } },
    { name: "a room", path: "/app/notes/", q: "?room=My%20Room!", want: { room: "My Room!" } },
  ];
  for (const c of cases) {
    const m = plain(shim.pageModes(c.path, c.q, null, null));
    for (const [k, v] of Object.entries(c.want)) assert.deepEqual(m[k], v, c.name + ": " + k);
  }
});

test("a view-only website and a team app are told apart by their variables", () => {
  const site = shim.pageModes("/", "", { id: "board" }, null);
  assert.equal(site.id, "board");
  assert.ok(site.view && site.kept, "a view-only site saves nothing");
  const teamed = shim.pageModes("/app/tasks--t-0123456789abcdef01234567/", "", null, { shared: true });
  assert.ok(teamed.team && !teamed.kept);
  assert.equal(shim.pageModes("/app/a/", "", "not an object", 5).view, false);
  assert.equal(shim.pageModes("/app/a/", "", null, "x").team, false);
});

test("a page that saves nothing answers the writing ops itself", () => {
  const writing = ["kvSet", "writeFile", "reply", "remind", "liveNotify", "ai", "agent", "hub", "workspace", "phonePhoto", "fromPhone"];
  for (const op of writing) assert.deepEqual(plain(shim.keptAnswer(op, true)), { ok: true, value: null }, op);
  for (const op of ["kvGet", "kvKeys", "readFile", "listFiles", "log", "can", "look", "appsRead", "py", "http"]) {
    assert.equal(shim.keptAnswer(op, true), null, op + " is still asked");
  }
  for (const op of writing) assert.equal(shim.keptAnswer(op, false), null, op + " outside kept mode");
});

test("desk messages are taken only from the desk on this page's port", () => {
  const base = { framed: true, fromParent: true, origin: "http://127.0.0.1:8898", port: "8898" };
  const cases = [
    { name: "the desk on 127.0.0.1", msg: { desk: "look" }, ctx: {}, want: true },
    { name: "the desk on localhost", msg: { desk: "look" }, ctx: { origin: "http://localhost:8898" }, want: true },
    { name: "localhost on another port", msg: { desk: "look" }, ctx: { origin: "http://localhost:8899" }, want: false },
    { name: "127.0.0.1 without a port", msg: { desk: "look" }, ctx: { origin: "http://127.0.0.1" }, want: false },
    { name: "no port on either side", msg: { desk: "look" }, ctx: { origin: "http://127.0.0.1", port: "" }, want: true },
    { name: "https", msg: { desk: "look" }, ctx: { origin: "https://127.0.0.1:8898" }, want: false },
    { name: "another app's origin", msg: { desk: "frame" }, ctx: { origin: "http://other.localhost:8898" }, want: false },
    { name: "another window", msg: { desk: "look" }, ctx: { fromParent: false }, want: false },
    { name: "not in a frame", msg: { desk: "look" }, ctx: { framed: false }, want: false },
    { name: "an answer from any origin", msg: { desk: "answer", rid: 1 }, ctx: { origin: "tessary://x" }, want: true },
    { name: "an answer from another window", msg: { desk: "answer", rid: 1 }, ctx: { fromParent: false }, want: false },
    { name: "no desk key", msg: { ostrel: "look" }, ctx: {}, want: false },
    { name: "not an object", msg: "look", ctx: {}, want: false },
  ];
  for (const c of cases) assert.equal(shim.deskMessageTaken(c.msg, { ...base, ...c.ctx }), c.want, c.name);
});

test("a try style can fetch and run nothing", () => {
  assert.equal(shim.tryStyleOK("body { color: red }"), "body { color: red }");
  assert.equal(shim.tryStyleOK(""), "");
  for (const bad of [
    "a { background: URL(x.png) }",
    "@IMPORT 'x.css';",
    "</style><script>",
    "a { width: expression(alert(1)) }",
    "a { b: JavaScript:alert(1) }",
    "x".repeat(4001),
    null,
    42,
  ]) {
    assert.equal(shim.tryStyleOK(bad), null, String(bad).slice(0, 30));
  }
  assert.equal(shim.tryStyleOK("x".repeat(4000)).length, 4000);
  // The preview's style arrives as unpadded URL-safe base64 of UTF-8.
  const css = "p::before { content: \"ü→\" }";
  const b64 = Buffer.from(css).toString("base64url");
  assert.equal(shim.base64urlText(b64), css);
  assert.equal(shim.base64urlText("%%%"), null);
});

test("links leave through the desk only by target, and out by scheme and origin", () => {
  const leave = [
    ["_blank", true, false, false],
    ["_blank", true, true, true],
    ["_top", true, false, true],
    ["_PARENT", true, false, true],
    ["", true, true, false],
    ["_self", true, true, false],
    [null, true, true, false],
    ["_top", false, true, false],
    ["named", true, true, true],
  ];
  for (const [target, inDesk, shell, want] of leave) {
    assert.equal(shim.leavesThroughDesk(target, inDesk, shell), want, `${target} ${inDesk} ${shell}`);
  }
  const own = "http://notes.localhost:8898";
  const out = [
    ["https://example.com/", true],
    ["http://notes.localhost:8898/app/notes/b.html", false],
    ["http://other.localhost:8898/app/other/", true],
    ["mailto:a@b.c", true],
    ["tel:+123", true],
    ["geo:1,2", true],
    ["vscode://file/x", true],
    ["vscode-insiders://file/x", true],
    ["javascript:alert(1)", false],
    ["ftp://x/", false],
    ["not a url", false],
  ];
  for (const [href, want] of out) assert.equal(shim.linksOut(href, own), want, href);
});

test("pictures for the AI: the longer side at most 1600, never enlarged, four at most", () => {
  const cases = [
    [4000, 3000, 1600, 1200],
    [3000, 4000, 1200, 1600],
    [1600, 900, 1600, 900],
    [800, 600, 800, 600],
    [10000, 10, 1600, 2],
    [1601, 1601, 1600, 1600],
  ];
  for (const [w, h, ww, wh] of cases) assert.deepEqual(plain(shim.scaledSize(w, h, 1600)), { width: ww, height: wh }, `${w}x${h}`);
  assert.equal(shim.firstImages([1, 2, 3, 4, 5, 6]).length, 4);
  assert.deepEqual(plain(shim.firstImages("data:image/png;base64,x")), ["data:image/png;base64,x"]);
  assert.deepEqual(plain(shim.firstImages(undefined)), []);
  assert.deepEqual(plain(shim.firstImages(null)), []);
});

test("room names keep only the safe characters", () => {
  const cases = [
    ["My Room!", "MyRoom"],
    ["", "main"],
    [null, "main"],
    ["!!!", "main"],
    ["a.b_c-D9", "a.b_c-D9"],
    ["x".repeat(80), "x".repeat(64)],
    ["ünï", "n"],
  ];
  for (const [raw, want] of cases) assert.equal(shim.roomName(raw), want, String(raw));
  assert.equal(shim.shareBase("https://x.test/api///", "d"), "https://x.test/api");
  assert.equal(shim.shareBase(undefined, "https://d.test/apps-api/"), "https://d.test/apps-api");
  assert.equal(shim.roomAddress("https://x.test/api", "my app", "main"), "https://x.test/api/my%20app/main");
  assert.equal(
    shim.roomLink("http://notes.localhost:1/app/notes/?room=a&x=1#top", "Second Room"),
    "http://notes.localhost:1/app/notes/?room=SecondRoom&x=1#top",
  );
});

test("the send sheet's message and links", () => {
  const url = "https://notes.example/app?room=a";
  assert.equal(shim.shareMessage("Join me", url), "Join me\n" + url);
  assert.equal(shim.shareMessage("Join me at " + url, url), "Join me at " + url);
  assert.equal(shim.shareMessage("", url), url);
  assert.equal(shim.shareMessage(undefined, url), url);
  assert.equal(shim.mailtoLink("Notes & more", "a b\nc"), "mailto:?subject=Notes%20%26%20more&body=a%20b%0Ac");
  assert.equal(shim.smsLink("hi there", false), "sms:?body=hi%20there");
  assert.equal(shim.smsLink("hi there", true), "sms:&body=hi%20there");
  assert.equal(shim.whatsappLink("a&b"), "https://wa.me/?text=a%26b");
});

test("sheet texts come in the five languages, English where a set is missing", () => {
  const tags = [
    ["en-GB", "en"], ["zh-CN", "zh"], ["zh", "zh"], ["zh-TW", "zh-hant"], ["zh-Hant", "zh-hant"],
    ["zh_HK", "zh-hant"], ["zh-mo", "zh-hant"], ["es-419", "es"], ["pt-BR", "pt"], ["fr", "en"], ["", "en"], [undefined, "en"],
  ];
  for (const [tag, want] of tags) assert.equal(shim.langSet(tag), want, String(tag));
  for (const [key, row] of Object.entries(shim.TEXTS)) {
    assert.equal(row.length, 5, key);
    for (const t of row) assert.ok(typeof t === "string" && t.length > 0, key);
    const holes = (s) => (s.match(/\{\w+\}/g) || []).sort().join();
    for (const t of row) assert.equal(holes(t), holes(row[0]), key + " keeps its placeholders");
  }
  assert.equal(shim.text("en", "view_only"), "View only: changes you make here are not saved.");
  assert.equal(shim.text("pt", "received", { n: 2 }), "2 recebidos");
  assert.equal(shim.text("xx", "cancel"), "Cancel");
});

test("the phone sheet's heading names the one kind asked for", () => {
  const cases = [
    [["text"], "Say it on your phone"],
    [["sketch"], "Draw it on your phone"],
    [["signature"], "Sign on your phone"],
    [["barcode"], "Scan the code with your phone"],
    [["photo"], "Take the picture on your phone"],
    [["text", "photo"], "Use your phone"],
    [[], "Use your phone"],
    [["smell"], "Use your phone"],
  ];
  for (const [kinds, want] of cases) assert.equal(shim.text("en", shim.phoneHeading(kinds)), want, kinds.join());
  const r = plain(shim.phoneResult([{ kind: "barcode", format: "qr_code", value: "A" }, { kind: "barcode", value: "B" }]));
  assert.deepEqual(r, {
    ok: true,
    items: [{ kind: "barcode", format: "qr_code", value: "A" }, { kind: "barcode", value: "B" }],
    kind: "barcode",
    format: "qr_code",
    value: "A",
  });
  assert.deepEqual(plain(shim.phoneResult([{ ok: false, items: 1, x: 2 }])), { ok: true, items: [{ ok: false, items: 1, x: 2 }], x: 2 });
});

test("the services panel's line and its refresh period", () => {
  const cases = [
    [{ health: "ok", age: 4, restarts: 2 }, "Running · 4s ago · 2 restarts"],
    [{ health: "error", error: "boom", age: 0 }, "Running with an error · boom · 0s ago"],
    [{ health: "stopped", age: 30 }, "Stopped"],
    [{ health: "unreached", why: "ssh: no route" }, "Can’t reach the machine · ssh: no route"],
    [{ health: "stale", note: "slow", age: -1 }, "Running, no recent heartbeat · slow"],
    [{ health: "down", age: "5" }, "Not running"],
    [{ health: "undeployed" }, "Not deployed yet"],
  ];
  for (const [svc, want] of cases) assert.equal(shim.serviceLine(svc, "en"), want, JSON.stringify(svc));
  assert.equal(shim.panelEvery(1000), 3000);
  assert.equal(shim.panelEvery(undefined), 5000);
  assert.equal(shim.panelEvery(8000), 8000);
  assert.equal(shim.streamEvery(200), 1000);
  assert.equal(shim.streamEvery(0), 2000);
  assert.equal(shim.streamEvery(2500), 2500);
});

test("marks are labelled by their number, or ? when assumed", () => {
  assert.equal(shim.pinLabel({ n: 3 }, 0), "3");
  assert.equal(shim.pinLabel({ n: 2.5 }, 1), "2");
  assert.equal(shim.pinLabel({}, 4), "5");
  assert.equal(shim.pinLabel({ n: 1, kind: "assumed" }, 0), "?");
});

test("the desk's look sees the text with its gaps closed and cut at 30,000", () => {
  assert.deepEqual(plain(shim.lookText("  a\n\n\n\nb\r\n\r\n\r\nc  ")), { text: "a\n\nb\n\nc", cut: false });
  const long = shim.lookText("x".repeat(30001));
  assert.equal(long.text.length, 30000);
  assert.equal(long.cut, true);
  assert.equal(shim.firstLine("  Save\n  changes "), "Save");
  assert.equal(shim.firstLine("y".repeat(200)).length, 120);
  assert.equal(shim.words(" a \n\t b ", 60), "a b");
});

test("the recorder's WAV file is mono 16-bit PCM with clipped samples", () => {
  const buf = shim.encodeWAV([new Float32Array([0, 0.5, -0.5]), new Float32Array([2, -2])], 48000);
  const v = new DataView(buf);
  const str = (at, n) => String.fromCharCode(...new Uint8Array(buf, at, n));
  assert.equal(str(0, 4), "RIFF");
  assert.equal(v.getUint32(4, true), 36 + 10);
  assert.equal(str(8, 8), "WAVEfmt ");
  assert.equal(v.getUint16(20, true), 1, "PCM");
  assert.equal(v.getUint16(22, true), 1, "mono");
  assert.equal(v.getUint32(24, true), 48000);
  assert.equal(v.getUint32(28, true), 96000);
  assert.equal(v.getUint16(32, true), 2);
  assert.equal(v.getUint16(34, true), 16);
  assert.equal(str(36, 4), "data");
  assert.equal(v.getUint32(40, true), 10);
  const samples = [0, 1, 2, 3, 4].map((i) => v.getInt16(44 + 2 * i, true));
  assert.deepEqual(samples, [0, 16383, -16384, 32767, -32768]);
  assert.equal(buf.byteLength, 54);
});

test("the in-page Python dispatcher calls public functions only, as the computer's does", () => {
  const dir = mkdtempSync(path.join(tmpdir(), "dispatch-"));
  writeFileSync(path.join(dir, "ostrel.py"), "def _bind(i, d): pass\ndef _unbind(): pass\n");
  writeFileSync(
    path.join(dir, "main.py"),
    "def total(args):\n    return 42\ndef _secret(args):\n    return 'leaked'\n",
  );
  // The dispatcher loads the app from /app/, which the test keeps in a
  // temporary folder instead.
  const dispatcher = shim.PY_DISPATCH.replaceAll("'/app/' + entry", JSON.stringify(dir + "/") + " + entry");
  const run = (fn) =>
    JSON.parse(
      execFileSync("python3", ["-c", `import sys\nsys.path.insert(0, ${JSON.stringify(dir)})\n_ostrel_id = "t"\n${dispatcher}\nprint(_ostrel_call("main.py", ${JSON.stringify(fn)}, "{}"))`], {
        encoding: "utf8",
      }),
    );
  assert.equal(run("total").result, 42);
  for (const fn of ["_secret", "__delattr__", "__init__"]) {
    const got = run(fn);
    assert.equal(got.ok, false, fn);
    assert.match(got.error, new RegExp(`main\\.py defines no function '${fn}'\\. It defines: total$`), fn);
  }
  rmSync(dir, { recursive: true, force: true });
});
