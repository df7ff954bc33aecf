// Runs inside the tab (injected by the panel): reads the page, keeps a copy
// of it, lists and fetches its pictures and types into it. The rules that
// need no page are plain functions, so they can be tested on their own.
(() => {
  const kTextLimit = 80000;
  const kDocsLimit = 200000;
  const kHTMLLimit = 12000000;
  const kFileLimit = 45000000;
  const kPictureLimit = 10 * 1024 * 1024;

  // Page text as the apps get it: non-breaking spaces as blanks, no blanks
  // before line ends, at most one empty line in a row, trimmed and cut.
  function normText(text, limit = kTextLimit) {
    return String(text || "")
      .replace(/\u00a0/g, " ")
      .replace(/[ \t]+\n/g, "\n")
      .replace(/\n{3,}/g, "\n\n")
      .trim()
      .slice(0, limit);
  }

  // The heading lines of a plain-text export: short lines that do not end
  // like a sentence part.
  function textHeadings(text) {
    return text
      .split("\n")
      .map((l) => l.trim())
      .filter((l) => l && l.length < 90 && !/[.,;:]$/.test(l))
      .slice(0, 60);
  }

  // The comment a kept page begins with; "--" would end it early.
  function savedComment(url, when) {
    return "<!-- Saved by Vellumark Tessary from " + String(url).replace(/--/g, "%2D%2D") + " on " + when + " -->";
  }

  function isPictureSource(src) {
    return /^https?:\/\//i.test(src) || /^data:image\//i.test(src);
  }

  // The pictures an app may pick from: shown, at least 64 × 64, a web or
  // data:image/ source, each once, the largest first, at most 60.
  function choosePictures(images) {
    const seen = new Set();
    const out = [];
    for (const im of images) {
      if (!im.shown || im.w < 64 || im.h < 64 || !isPictureSource(im.src) || seen.has(im.src)) continue;
      seen.add(im.src);
      out.push({ src: im.src, w: im.w, h: im.h, alt: String(im.alt || im.title || "").slice(0, 120) });
    }
    out.sort((a, b) => b.w * b.h - a.w * a.h);
    return out.slice(0, 60);
  }

  // A picture is fetched only when an image of the page shows it, or when it
  // is a data:image/ address: an app may not reach other addresses of this
  // site with the person's login.
  function pictureAllowed(src, shownSources) {
    if (typeof src !== "string") return false;
    if (/^data:image\//i.test(src)) return true;
    return /^https?:\/\//i.test(src) && shownSources.includes(src);
  }

  function mediaType(contentType) {
    return String(contentType || "").split(";")[0].trim().toLowerCase();
  }

  function isJavascriptURL(value) {
    // The browser drops blanks and control characters before the scheme.
    return /^javascript:/i.test(String(value).replace(/[\u0000-\u0020]/g, ""));
  }

  // ---- the page ----------------------------------------------------------

  function shows(el) {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return false;
    const st = getComputedStyle(el);
    return st.visibility !== "hidden" && st.display !== "none" && Number(st.opacity) !== 0;
  }

  function images() {
    return Array.from(document.images).map((im) => ({
      src: im.currentSrc || im.src,
      w: im.naturalWidth,
      h: im.naturalHeight,
      alt: im.alt,
      title: im.title,
      shown: shows(im),
    }));
  }

  function shownSources() {
    return images()
      .filter((im) => im.shown && isPictureSource(im.src))
      .map((im) => im.src);
  }

  function description() {
    const m = document.querySelector('meta[name="description" i]') || document.querySelector('meta[property="og:description" i]');
    return m ? m.getAttribute("content") || "" : "";
  }

  function gmailText() {
    const subject = document.querySelector("h2.hP");
    const parts = [];
    for (const msg of document.querySelectorAll("div.adn")) {
      const from = msg.querySelector(".gD");
      const to = Array.from(msg.querySelectorAll(".g2")).map((e) => e.getAttribute("email") || e.textContent).join(", ");
      const date = msg.querySelector(".g3");
      const body = msg.querySelector(".a3s");
      let head = "From: " + (from ? from.getAttribute("name") || from.textContent : "");
      if (from && from.getAttribute("email")) head += " <" + from.getAttribute("email") + ">";
      parts.push(head + "\nTo: " + to + "\nDate: " + (date ? date.getAttribute("title") || date.textContent : "") + "\n\n" + (body ? body.innerText : ""));
    }
    if (!subject && !parts.length) return null;
    return "Subject: " + (subject ? subject.textContent : "") + "\n\n" + parts.join("\n-----\n");
  }

  async function readPage() {
    const url = location.href;
    const docs = url.match(/^https:\/\/docs\.google\.com\/document\/d\/([^/]+)/);
    if (docs) {
      const r = await fetch("https://docs.google.com/document/d/" + docs[1] + "/export?format=txt", { credentials: "include" });
      if (r.ok) {
        const text = (await r.text()).replace(/^\uFEFF/, "").replace(/\r\n?/g, "\n").slice(0, kDocsLimit);
        return { url, title: document.title.replace(/ - Google Docs$/, ""), description: description(), headings: textHeadings(text), text, links: [], via: "export" };
      }
    }
    const main = document.querySelector("main, article, [role=main]") || document.body;
    let text = location.hostname === "mail.google.com" ? gmailText() : null;
    if (text == null) text = main ? main.innerText : "";
    const headings = Array.from(document.querySelectorAll("h1, h2, h3"))
      .map((h) => normText(h.innerText || h.textContent, 500))
      .filter(Boolean)
      .slice(0, 80);
    const links = [];
    const seen = new Set();
    for (const a of (main || document).querySelectorAll("a[href]")) {
      if (links.length >= 200) break;
      const href = a.href;
      if (!/^https?:\/\//i.test(href) || seen.has(href)) continue;
      seen.add(href);
      links.push({ url: href, text: normText(a.innerText || a.textContent, 100) });
    }
    return { url, title: document.title, description: description(), headings, text: normText(text), links };
  }

  async function readSelection() {
    const found = [];
    const sel = String(getSelection() || "");
    if (sel.trim()) return { text: sel, via: "page-selection", found };
    for (const f of document.querySelectorAll("iframe")) {
      const mark = (f.className + " " + f.id).toLowerCase();
      if (!mark.includes("texteventtarget")) continue;
      try {
        const doc = f.contentDocument;
        const s = String(doc.getSelection() || "");
        found.push("frame");
        if (s.trim()) return { text: s, via: "editor-selection", found };
        const body = doc.body ? doc.body.innerText : "";
        if (body.trim()) return { text: body, via: "editor-body", found };
      } catch (e) {
        found.push("frame-blocked");
      }
    }
    const box = document.createElement("textarea");
    box.style.cssText = "position:fixed;left:-9999px;top:0;opacity:0";
    document.body.appendChild(box);
    box.focus();
    document.execCommand("paste");
    const text = box.value;
    box.remove();
    return { text, via: "clipboard", found };
  }

  function captureHTML(when) {
    const root = document.documentElement.cloneNode(true);
    root.querySelectorAll("script, noscript, template").forEach((e) => e.remove());
    for (const el of [root, ...root.querySelectorAll("*")]) {
      for (const attr of Array.from(el.attributes)) {
        const name = attr.name.toLowerCase();
        if (name.startsWith("on")) el.removeAttribute(attr.name);
        else if (["href", "src", "action", "formaction", "xlink:href"].includes(name) && isJavascriptURL(attr.value)) {
          el.removeAttribute(attr.name);
        }
      }
    }
    let head = root.querySelector("head");
    if (!head) {
      head = document.createElement("head");
      root.insertBefore(head, root.firstChild);
    }
    if (!head.querySelector("base")) {
      const base = document.createElement("base");
      base.setAttribute("href", location.href);
      head.insertBefore(base, head.firstChild);
    }
    if (!head.querySelector("meta[charset]") && !head.querySelector('meta[http-equiv="content-type" i]')) {
      const meta = document.createElement("meta");
      meta.setAttribute("charset", "utf-8");
      head.insertBefore(meta, head.firstChild);
    }
    const html = "<!DOCTYPE html>\n" + savedComment(location.href, when) + "\n" + root.outerHTML;
    if (html.length > kHTMLLimit) return { error: "the page is larger than 12,000,000 characters — keep it as a file or MHTML instead" };
    return { html, url: location.href, title: document.title };
  }

  function base64(buffer) {
    const bytes = new Uint8Array(buffer);
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  function fileName(url, disposition) {
    const m = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(disposition || "");
    if (m) {
      try {
        return decodeURIComponent(m[1]);
      } catch (e) {
        return m[1];
      }
    }
    const last = new URL(url).pathname.split("/").filter(Boolean).pop() || "";
    try {
      return decodeURIComponent(last);
    } catch (e) {
      return last;
    }
  }

  async function captureFile() {
    if (mediaType(document.contentType) === "text/html") return { html: true };
    const url = location.href;
    const r = await fetch(url, { credentials: "include" });
    if (!r.ok) throw new Error("HTTP " + r.status);
    const length = Number(r.headers.get("content-length") || 0);
    if (length > kFileLimit) return { tooBig: true, url, title: document.title };
    const buf = await r.arrayBuffer();
    if (buf.byteLength > kFileLimit) return { tooBig: true, url, title: document.title };
    const disposition = r.headers.get("content-disposition") || "";
    return { b64: base64(buf), type: mediaType(r.headers.get("content-type")), disposition, url, title: document.title, name: fileName(url, disposition) };
  }

  function listPictures() {
    return choosePictures(images());
  }

  // {refused} for a source no image shows; {failed} when the page may not
  // fetch it (the panel then tries itself).
  async function fetchPicture(src) {
    if (!pictureAllowed(src, shownSources())) return { refused: true };
    try {
      const r = await fetch(src, { credentials: "include" });
      if (!r.ok) return { failed: true };
      const buf = await r.arrayBuffer();
      if (buf.byteLength > kPictureLimit) return { tooBig: true, bytes: buf.byteLength };
      return { b64: base64(buf), type: mediaType(r.headers.get("content-type")), bytes: buf.byteLength };
    } catch (e) {
      return { failed: true };
    }
  }

  function editable(el) {
    if (!el) return false;
    if (el.isContentEditable) return true;
    if (el.tagName === "TEXTAREA") return !el.readOnly && !el.disabled;
    if (el.tagName === "INPUT") return /^(text|search|email|url|tel|)$/i.test(el.type) && !el.readOnly && !el.disabled;
    return false;
  }

  function typeInto(el, text) {
    el.focus();
    if (el.isContentEditable) {
      if (!document.execCommand("insertText", false, text)) {
        el.appendChild(document.createTextNode(text));
        el.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: text }));
      }
      return;
    }
    const start = el.selectionStart ?? el.value.length;
    const end = el.selectionEnd ?? el.value.length;
    el.setRangeText(text, start, end, "end");
    el.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: text }));
  }

  const kNoField = "no reply box or editable field is open on the page — open the reply, click into it, then press again";

  // Types into Gmail's open reply box or the focused field; never sends.
  async function insert(text) {
    const gmail = location.hostname === "mail.google.com";
    const replyBox = () =>
      Array.from(document.querySelectorAll('div[contenteditable="true"][role="textbox"]')).find(shows) || null;
    let target = gmail ? replyBox() : null;
    if (!target) {
      let el = document.activeElement;
      while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
      if (editable(el)) target = el;
    }
    if (!target && gmail) {
      const reply = document.querySelector('[role="button"][data-tooltip^="Reply"], span.ams.bkH');
      if (reply) {
        reply.click();
        await new Promise((r) => setTimeout(r, 1200));
        target = replyBox();
      }
    }
    if (!target) return { ok: false, error: kNoField };
    typeInto(target, text);
    return { ok: true, how: gmail && target.getAttribute("role") === "textbox" ? "gmail-reply" : target.isContentEditable ? "editable" : "field" };
  }

  globalThis.tessaryPage = {
    normText,
    textHeadings,
    savedComment,
    choosePictures,
    pictureAllowed,
    mediaType,
    isJavascriptURL,
    readPage,
    readSelection,
    captureHTML,
    captureFile,
    listPictures,
    fetchPicture,
    insert,
  };
})();
