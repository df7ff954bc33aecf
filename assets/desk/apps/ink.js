// The sketch pad: the person draws in one of three pens on a blank page, on
// a picture or on a still of an app, and types or dictates what they mean
// meanwhile. Strokes close together in time and place make one numbered
// mark, and the text gets "[mark N]" where they were talking as each mark
// began. The pad hands back one JPEG and one text; its signature mode gives
// a trimmed PNG with a clear background instead. The rules are pure
// functions (node's test runner checks them without a page); openInk draws
// the pad. Everything runs on the page's one thread.

// A stroke joins the last mark when it starts this soon after that mark's
// last stroke ended, and this close to it (a share of the longer side).
export const JOIN_MS = 1500;
export const JOIN_SHARE = 0.12;
export const MAX_SIDE = 1600;
export const JPEG_QUALITY = 0.85;
export const PENS = ["#e5484d", "#2563eb", "#1f2329"];
export const SIGNATURE_INK = "#1f2329";
const SIGNATURE_PAD = 8;

const TEXTS = {
  done: ["Done", "完成", "完成", "Listo", "Concluir"],
  cancel: ["Cancel", "取消", "取消", "Cancelar", "Cancelar"],
  clear: ["Clear", "清除", "清除", "Borrar", "Limpar"],
  undo: ["Undo", "撤销", "復原", "Deshacer", "Desfazer"],
  say: [
    "Type or dictate what you mean while you draw",
    "边画边输入或口述你的意思",
    "邊畫邊輸入或口述你的意思",
    "Escribe o dicta lo que quieres decir mientras dibujas",
    "Digite ou dite o que quer dizer enquanto desenha",
  ],
  sign: ["Sign here", "在此签名", "在此簽名", "Firma aquí", "Assine aqui"],
  pen: ["Pen", "笔", "筆", "Lápiz", "Caneta"],
};
const LANGS = ["en", "zh", "zh-hant", "es", "pt"];

export function inkText(key, lang) {
  const i = Math.max(0, LANGS.indexOf(lang));
  const row = TEXTS[key];
  return row ? row[i] : key;
}

// ---- marks ---------------------------------------------------------------

// The smallest box around a list of points [{x, y}].
export function boxOf(points) {
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const p of points) {
    x0 = Math.min(x0, p.x); y0 = Math.min(y0, p.y);
    x1 = Math.max(x1, p.x); y1 = Math.max(y1, p.y);
  }
  return { x0, y0, x1, y1 };
}

// How far a point lies from a box (0 inside it).
export function distanceToBox(p, box) {
  const dx = Math.max(box.x0 - p.x, 0, p.x - box.x1);
  const dy = Math.max(box.y0 - p.y, 0, p.y - box.y1);
  return Math.hypot(dx, dy);
}

// Whether a stroke that starts at `start` (a point) at time `at` (ms) joins
// `last` ({box, endedAt}), on a picture whose longer side is `longer`.
export function joinsMark(last, start, at, longer) {
  if (!last) return false;
  if (at - last.endedAt >= JOIN_MS) return false;
  return distanceToBox(start, last.box) <= JOIN_SHARE * longer;
}

// Adds a finished stroke ({points, color, start, end}: times in ms) to the
// marks; a new mark records where the text stood (`caret`). Returns the
// number of the mark the stroke belongs to.
export function addStroke(marks, stroke, longer, caret) {
  const last = marks.length ? marks[marks.length - 1] : null;
  const box = boxOf(stroke.points);
  if (joinsMark(last, stroke.points[0], stroke.start, longer)) {
    last.strokes.push(stroke);
    last.box = {
      x0: Math.min(last.box.x0, box.x0), y0: Math.min(last.box.y0, box.y0),
      x1: Math.max(last.box.x1, box.x1), y1: Math.max(last.box.y1, box.y1),
    };
    last.endedAt = stroke.end;
    return last.n;
  }
  const n = marks.length + 1;
  marks.push({ n, strokes: [stroke], box, endedAt: stroke.end, caret });
  return n;
}

// ---- the text ------------------------------------------------------------

function isSpace(c) {
  return c === undefined || /\s/.test(c);
}

// Moves each recorded text position along with an edit from `before` to
// `after` (one changed stretch: the common start and end stay).
export function shiftCarets(carets, before, after) {
  let start = 0;
  while (start < before.length && start < after.length && before[start] === after[start]) start++;
  let endB = before.length, endA = after.length;
  while (endB > start && endA > start && before[endB - 1] === after[endA - 1]) { endB--; endA--; }
  const delta = after.length - before.length;
  return carets.map((c) => {
    if (c <= start) return c;
    if (c >= endB) return c + delta;
    return Math.min(c, endA); // inside the replaced stretch: its new end at most
  });
}

// The text with "[mark N]" put in at each mark's position; a position
// inside a word moves to that word's end, and blanks keep the tag apart.
export function placeMarks(text, marks) {
  const at = marks
    .map((m) => {
      let p = Math.max(0, Math.min(text.length, m.caret));
      while (p > 0 && p < text.length && !isSpace(text[p - 1]) && !isSpace(text[p])) p++;
      return { n: m.n, p };
    })
    .sort((a, b) => a.p - b.p || a.n - b.n);
  let out = "";
  let from = 0;
  for (const { n, p } of at) {
    out += text.slice(from, p);
    from = p;
    const tag = "[mark " + n + "]";
    if (out.length && !isSpace(out[out.length - 1])) out += " ";
    out += tag;
    if (from < text.length && !isSpace(text[from])) out += " ";
  }
  out += text.slice(from);
  return out.trim();
}

// ---- the picture ---------------------------------------------------------

// The size the picture is handed over at: at most MAX_SIDE on its longer
// side, never larger than drawn, at least 1 pixel.
export function outputSize(width, height, max = MAX_SIDE) {
  const longer = Math.max(width, height);
  const s = longer > max ? max / longer : 1;
  return { width: Math.max(1, Math.round(width * s)), height: Math.max(1, Math.round(height * s)) };
}

// "sketch.jpg", or "markup.jpg" when drawn over a still of an app.
export function outputName(background) {
  return background === "still" ? "markup.jpg" : "sketch.jpg";
}

// The box of the pixels that are not clear in RGBA data, with `pad` pixels
// around it (kept inside the picture); null when nothing was drawn.
export function inkBox(data, width, height, pad = SIGNATURE_PAD) {
  let x0 = width, y0 = height, x1 = -1, y1 = -1;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (data[(y * width + x) * 4 + 3] === 0) continue;
      if (x < x0) x0 = x;
      if (x > x1) x1 = x;
      if (y < y0) y0 = y;
      if (y > y1) y1 = y;
    }
  }
  if (x1 < 0) return null;
  x0 = Math.max(0, x0 - pad); y0 = Math.max(0, y0 - pad);
  x1 = Math.min(width - 1, x1 + pad); y1 = Math.min(height - 1, y1 + pad);
  return { x: x0, y: y0, width: x1 - x0 + 1, height: y1 - y0 + 1 };
}

// Where a mark's number goes: just above and left of its box, inside the
// picture.
export function labelSpot(box, width, height, size = 22) {
  return {
    x: Math.min(Math.max(size / 2, box.x0 - size * 0.6), width - size / 2),
    y: Math.min(Math.max(size / 2, box.y0 - size * 0.6), height - size / 2),
  };
}

// ---- the pad -------------------------------------------------------------

function drawStroke(ctx, s, width) {
  ctx.strokeStyle = s.color;
  ctx.lineWidth = width;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  ctx.beginPath();
  s.points.forEach((p, i) => (i ? ctx.lineTo(p.x, p.y) : ctx.moveTo(p.x, p.y)));
  if (s.points.length === 1) ctx.lineTo(s.points[0].x + 0.1, s.points[0].y);
  ctx.stroke();
}

function drawLabel(ctx, n, spot, color) {
  ctx.fillStyle = color;
  ctx.beginPath();
  ctx.arc(spot.x, spot.y, 11, 0, Math.PI * 2);
  ctx.fill();
  ctx.fillStyle = "#fff";
  ctx.font = "bold 13px system-ui, sans-serif";
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.fillText(String(n), spot.x, spot.y + 0.5);
}

function loadImage(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("the picture could not be read"));
    img.src = src;
  });
}

// Opens the pad over the page. opts: {mode: "sketch" | "signature",
// background: null | "picture" | "still", image (a URL or data URL of the
// picture or still), lang, text (what is typed already)}. A promise of
// {picture: {name, mime, data (base64)}, text}, or null when cancelled or
// nothing was drawn.
export async function openInk(opts = {}) {
  const doc = document;
  const lang = opts.lang || "en";
  const signature = opts.mode === "signature";
  const bg = !signature && opts.image ? await loadImage(opts.image).catch(() => null) : null;
  const base = bg ? { width: bg.naturalWidth, height: bg.naturalHeight } : { width: 1200, height: 800 };
  const size = signature ? { width: 900, height: 300 } : base;
  const longer = Math.max(size.width, size.height);
  const lineWidth = Math.max(3, longer / 300);

  const wrap = doc.createElement("div");
  wrap.className = "ink-pad";
  wrap.style.cssText = "position:fixed;inset:0;z-index:2147483600;display:flex;flex-direction:column;" +
    "gap:8px;padding:12px;background:rgba(20,22,26,.85);";
  const canvas = doc.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  canvas.style.cssText = "flex:1;min-height:0;width:100%;object-fit:contain;background:" +
    "#fff;border-radius:8px;touch-action:none;cursor:crosshair";
  const bar = doc.createElement("div");
  bar.style.cssText = "display:flex;gap:8px;align-items:center;flex-wrap:wrap";
  const say = doc.createElement("textarea");
  say.rows = 2;
  say.placeholder = inkText(signature ? "sign" : "say", lang);
  say.value = opts.text || "";
  say.style.cssText = "flex:1;min-width:200px;font:15px system-ui,sans-serif;padding:8px;border-radius:8px";
  if (signature) say.style.display = "none";
  const button = (label, fn) => {
    const b = doc.createElement("button");
    b.type = "button";
    b.textContent = label;
    b.style.cssText = "min-height:44px;padding:0 14px;border-radius:8px;border:0;font:15px system-ui,sans-serif";
    b.addEventListener("click", fn);
    return b;
  };

  let pen = PENS[0];
  const strokes = [];
  const marks = [];
  let current = null;
  let lastText = say.value;
  const ctx = canvas.getContext("2d");

  const redraw = () => {
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    if (bg) ctx.drawImage(bg, 0, 0, canvas.width, canvas.height);
    for (const s of strokes) drawStroke(ctx, s, lineWidth);
    if (current) drawStroke(ctx, current, lineWidth);
    if (!signature) {
      for (const m of marks) drawLabel(ctx, m.n, labelSpot(m.box, canvas.width, canvas.height), m.strokes[0].color);
    }
  };
  const rebuildMarks = () => {
    const carets = marks.map((m) => m.caret);
    marks.length = 0;
    strokes.forEach((s, i) => addStroke(marks, s, longer, s.caret ?? carets[i] ?? say.value.length));
  };
  const point = (ev) => {
    const r = canvas.getBoundingClientRect();
    // object-fit: contain leaves bands around the drawing.
    const scale = Math.min(r.width / canvas.width, r.height / canvas.height);
    const ox = (r.width - canvas.width * scale) / 2, oy = (r.height - canvas.height * scale) / 2;
    return { x: (ev.clientX - r.left - ox) / scale, y: (ev.clientY - r.top - oy) / scale };
  };

  canvas.addEventListener("pointerdown", (ev) => {
    canvas.setPointerCapture(ev.pointerId);
    current = { points: [point(ev)], color: signature ? SIGNATURE_INK : pen, start: Date.now(), end: 0 };
    redraw();
  });
  canvas.addEventListener("pointermove", (ev) => {
    if (!current) return;
    current.points.push(point(ev));
    redraw();
  });
  const finish = () => {
    if (!current) return;
    current.end = Date.now();
    current.caret = say.selectionStart ?? say.value.length;
    strokes.push(current);
    addStroke(marks, current, longer, current.caret);
    current = null;
    redraw();
  };
  canvas.addEventListener("pointerup", finish);
  canvas.addEventListener("pointercancel", finish);
  say.addEventListener("input", () => {
    const moved = shiftCarets(strokes.map((s) => s.caret), lastText, say.value);
    strokes.forEach((s, i) => { s.caret = moved[i]; });
    marks.forEach((m) => { m.caret = m.strokes[0].caret; });
    lastText = say.value;
  });

  return new Promise((resolve) => {
    const close = (value) => { wrap.remove(); resolve(value); };
    if (!signature) {
      PENS.forEach((c) => {
        const b = button("", () => { pen = c; });
        b.setAttribute("aria-label", inkText("pen", lang));
        b.style.background = c;
        b.style.width = "44px";
        bar.appendChild(b);
      });
    }
    bar.appendChild(button(inkText("undo", lang), () => { strokes.pop(); rebuildMarks(); redraw(); }));
    bar.appendChild(button(inkText("clear", lang), () => { strokes.length = 0; marks.length = 0; redraw(); }));
    bar.appendChild(say);
    bar.appendChild(button(inkText("cancel", lang), () => close(null)));
    bar.appendChild(button(inkText("done", lang), () => {
      if (!strokes.length) return close(null);
      redraw();
      close(signature ? signatureOut(canvas) : sketchOut(canvas, opts.background, say.value, marks));
    }));
    wrap.append(canvas, bar);
    doc.body.appendChild(wrap);
    redraw();
  });
}

function dataOf(url) {
  return url.slice(url.indexOf(",") + 1);
}

function sketchOut(canvas, background, text, marks) {
  const out = outputSize(canvas.width, canvas.height);
  const c = document.createElement("canvas");
  c.width = out.width;
  c.height = out.height;
  const x = c.getContext("2d");
  x.fillStyle = "#fff"; // JPEG has no clear pixels
  x.fillRect(0, 0, out.width, out.height);
  x.drawImage(canvas, 0, 0, out.width, out.height);
  return {
    picture: { name: outputName(background), mime: "image/jpeg", data: dataOf(c.toDataURL("image/jpeg", JPEG_QUALITY)) },
    text: placeMarks(text, marks),
  };
}

function signatureOut(canvas) {
  const ctx = canvas.getContext("2d");
  const img = ctx.getImageData(0, 0, canvas.width, canvas.height);
  const box = inkBox(img.data, canvas.width, canvas.height) || { x: 0, y: 0, width: canvas.width, height: canvas.height };
  const c = document.createElement("canvas");
  c.width = box.width;
  c.height = box.height;
  c.getContext("2d").drawImage(canvas, box.x, box.y, box.width, box.height, 0, 0, box.width, box.height);
  return { picture: { name: "signature.png", mime: "image/png", data: dataOf(c.toDataURL("image/png")) }, text: "" };
}
