  // The text set for a language tag: "zh" with hant, tw, hk or mo is
  // "zh-hant", another "zh" is "zh", else the first two letters; English
  // when there is no such set.
  function langSet(tag) {
    var t = String(tag || "").trim().toLowerCase().replace(/_/g, "-");
    if (t === "zh" || t.indexOf("zh-") === 0) {
      return /^zh-(hant|tw|hk|mo)(-|$)/.test(t) ? "zh-hant" : "zh";
    }
    var two = t.slice(0, 2);
    return LANGS.indexOf(two) >= 0 ? two : "en";
  }

  function text(lang, key, vars) {
    var row = TEXTS[key];
    if (!row) return key;
    var s = row[Math.max(0, LANGS.indexOf(lang))] || row[0];
    return s.replace(/\{(\w+)\}/g, function (whole, name) {
      return vars && Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole;
    });
  }

  // The app id: the first path element after "/app/", else the view-only
  // website's id, else empty.
  function appIDOf(pathname, view) {
    var m = /^\/app\/([^\/]+)/.exec(pathname || "");
    if (m) {
      try { return decodeURIComponent(m[1]); } catch (e) { return m[1]; }
    }
    if (view && view.id != null) return String(view.id);
    return "";
  }

  // What the page is, from its address and the host page's variables.
  function pageModes(pathname, search, view, team) {
    var q = new URLSearchParams(search || "");
    var m = /^\/app\/([^\/]+)\//.exec(pathname || "");
    var was = !!m && pathname.indexOf("/app/" + m[1] + "/~was/") === 0;
    var preview = q.get("desk_look") === "1";
    var tryMode = preview && q.get("desk_try") === "1";
    var viewOnly = !!view && typeof view === "object";
    var theme = q.get("desk_theme");
    return {
      id: appIDOf(pathname, viewOnly ? view : null),
      was: was,
      preview: preview,
      tryMode: tryMode,
      view: viewOnly,
      team: !!team && typeof team === "object",
      // Nothing is saved or sent.
      kept: was || tryMode || viewOnly,
      theme: theme === "light" || theme === "dark" ? theme : null,
      style: preview ? q.get("desk_style") : null,
      probe: q.has("__ostrel_probe") ? q.get("__ostrel_probe") : null,
      room: q.get("room"),
    };
  }

  // Ops that a page that saves nothing answers itself, without a request.
  var KEPT_OPS = {
    kvSet: 1, writeFile: 1, reply: 1, remind: 1, liveNotify: 1, ai: 1, agent: 1,
    hub: 1, workspace: 1, phonePhoto: 1, fromPhone: 1,
  };

  // Whether a window message from the desk is taken. An "answer" comes from
  // the parent, whatever its origin; anything else only into a frame, from
  // the parent, and from the desk on a loopback name at the page's own port.
  function deskMessageTaken(msg, ctx) {
    if (!msg || typeof msg !== "object" || typeof msg.desk !== "string") return false;
    if (!ctx.framed || !ctx.fromParent) return false;
    if (msg.desk === "answer") return true;
    var port = ctx.port ? ":" + ctx.port : "";
    return ctx.origin === "http://127.0.0.1" + port || ctx.origin === "http://localhost" + port;
  }

  // A try style the desk may put on the page: text of at most 4000
  // characters that can fetch or run nothing. Gives the CSS, or null.
  function tryStyleOK(css) {
    if (typeof css !== "string" || css.length > 4000) return null;
    var low = css.toLowerCase();
    var bad = ["</", "@import", "url(", "expression(", "javascript:"];
    for (var i = 0; i < bad.length; i++) if (low.indexOf(bad[i]) >= 0) return null;
    return css;
  }

  // Unpadded URL-safe base64 of UTF-8 bytes, back to text; null when broken.
  function base64urlText(s) {
    if (typeof s !== "string") return null;
    try {
      var b64 = s.replace(/-/g, "+").replace(/_/g, "/");
      while (b64.length % 4) b64 += "=";
      var bin = atob(b64);
      var bytes = new Uint8Array(bin.length);
      for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    } catch (e) {
      return null;
    }
  }

  // A link leaves through the desk: in the desk, with a target that is not
  // empty and not "_self", which is "_top" or "_parent", or any such target
  // when the desk is the program's window.
  function leavesThroughDesk(target, inDesk, shell) {
    if (!inDesk) return false;
    var t = target == null ? "" : String(target);
    if (t === "" || t.toLowerCase() === "_self") return false;
    var low = t.toLowerCase();
    return low === "_top" || low === "_parent" || !!shell;
  }

  function httpURL(href) {
    return /^https?:\/\//i.test(String(href || ""));
  }

  // A link that opens in a new window: one of the schemes apps link out
  // with, to somewhere that is not the page's own origin.
  var OUT_SCHEMES = ["http:", "https:", "mailto:", "tel:", "geo:", "vscode:", "vscode-insiders:"];
  function linksOut(href, pageOrigin) {
    var u;
    try { u = new URL(href); } catch (e) { return false; }
    if (OUT_SCHEMES.indexOf(u.protocol) < 0) return false;
    if ((u.protocol === "http:" || u.protocol === "https:") && u.origin === pageOrigin) return false;
    return true;
  }

  // A picture's size once its longer side is at most `max` (never enlarged).
  function scaledSize(w, h, max) {
    max = max || 1600;
    var long = Math.max(w, h);
    if (!(long > max)) return { width: Math.round(w), height: Math.round(h) };
    var f = max / long;
    return { width: Math.max(1, Math.round(w * f)), height: Math.max(1, Math.round(h * f)) };
  }

  // The pictures of ostrel.ai: one or a list, the first four.
  function firstImages(images) {
    if (images == null) return [];
    var list;
    if (Array.isArray(images)) list = images;
    else if (typeof FileList !== "undefined" && images instanceof FileList) list = Array.prototype.slice.call(images);
    else list = [images];
    return list.slice(0, 4);
  }

  // The shared room's name: A-Z, a-z, 0-9, "_", "." and "-", at most 64,
  // "main" when nothing is left.
  function roomName(raw) {
    var r = String(raw == null ? "" : raw).replace(/[^A-Za-z0-9_.-]/g, "").slice(0, 64);
    return r || "main";
  }

  function shareBase(raw, fallback) {
    var b = typeof raw === "string" && raw !== "" ? raw : fallback;
    return b.replace(/\/+$/, "");
  }

  function roomAddress(base, id, room) {
    return base + "/" + encodeURIComponent(id) + "/" + room;
  }

  // The page's address with another room.
  function roomLink(href, room) {
    var u = new URL(href);
    u.searchParams.set("room", roomName(room));
    return u.toString();
  }

  // The send sheet's message: the text, with the address on a new line
  // unless the text holds it already.
  function shareMessage(t, url) {
    var s = t == null ? "" : String(t);
    if (!url || s.indexOf(url) >= 0) return s;
    return s ? s + "\n" + url : url;
  }

  function mailtoLink(title, message) {
    return "mailto:?subject=" + encodeURIComponent(title || "") + "&body=" + encodeURIComponent(message);
  }

  // Apple's phones and tablets take the body after "&".
  function smsLink(message, apple) {
    return "sms:" + (apple ? "&" : "?") + "body=" + encodeURIComponent(message);
  }

  function whatsappLink(message) {
    return "https://wa.me/?text=" + encodeURIComponent(message);
  }

  // What the desk's look sees of the page's text: runs of three or more
  // line breaks made two, trimmed, at most 30,000 characters.
  function lookText(t) {
    var s = String(t || "").replace(/\r\n?/g, "\n").replace(/\n{3,}/g, "\n\n").trim();
    if (s.length > 30000) return { text: s.slice(0, 30000), cut: true };
    return { text: s, cut: false };
  }

  // White space collapsed, at most n characters.
  function words(t, n) {
    return String(t || "").replace(/\s+/g, " ").trim().slice(0, n);
  }

  // The first line, trimmed, at most 120 characters.
  function firstLine(t) {
    var s = String(t || "").trim();
    var nl = s.indexOf("\n");
    if (nl >= 0) s = s.slice(0, nl).trim();
    return s.slice(0, 120);
  }

  function streamEvery(every) {
    return Math.max(1000, Number(every) || 2000);
  }

  function panelEvery(every) {
    return Math.max(3000, Number(every) || 5000);
  }

  // A mark's pin label: its n when a whole number, else its place from 1.
  function pinLabel(mark, i) {
    if (mark && mark.kind === "assumed") return "?";
    var n = mark ? mark.n : undefined;
    return typeof n === "number" && Math.floor(n) === n ? String(n) : String(i + 1);
  }

  function pinNumber(mark, i) {
    var n = mark ? mark.n : undefined;
    return typeof n === "number" && Math.floor(n) === n ? n : i + 1;
  }

  // The services panel's line for one service.
  function serviceLine(svc, lang) {
    var health = String(svc.health || "");
    var word = TEXTS["svc_" + health] ? text(lang, "svc_" + health) : health;
    var parts = [word];
    var why = svc.error || svc.why || svc.note;
    if (why) parts.push(String(why));
    if (typeof svc.age === "number" && svc.age >= 0 && health !== "stopped") {
      parts.push(text(lang, "svc_ago", { n: Math.round(svc.age) }));
    }
    if (typeof svc.restarts === "number" && svc.restarts > 0) {
      parts.push(text(lang, "svc_restarts", { n: svc.restarts }));
    }
    return parts.join(" · ");
  }

  // A WAV file (RIFF, PCM, mono, 16-bit) of the samples, clipped to -1..1.
  function encodeWAV(chunks, rate) {
    var n = 0;
    for (var c = 0; c < chunks.length; c++) n += chunks[c].length;
    var buf = new ArrayBuffer(44 + n * 2);
    var v = new DataView(buf);
    var put = function (at, s) { for (var i = 0; i < s.length; i++) v.setUint8(at + i, s.charCodeAt(i)); };
    put(0, "RIFF");
    v.setUint32(4, 36 + n * 2, true);
    put(8, "WAVE");
    put(12, "fmt ");
    v.setUint32(16, 16, true);
    v.setUint16(20, 1, true);
    v.setUint16(22, 1, true);
    v.setUint32(24, rate, true);
    v.setUint32(28, rate * 2, true);
    v.setUint16(32, 2, true);
    v.setUint16(34, 16, true);
    put(36, "data");
    v.setUint32(40, n * 2, true);
    var at = 44;
    for (c = 0; c < chunks.length; c++) {
      var ch = chunks[c];
      for (var i = 0; i < ch.length; i++, at += 2) {
        var s = Math.max(-1, Math.min(1, ch[i] || 0));
        v.setInt16(at, s < 0 ? s * 0x8000 : s * 0x7fff, true);
      }
    }
    return buf;
  }

  // The kept-mode answer of an op, or null when the op is sent.
  function keptAnswer(op, kept) {
    return kept && KEPT_OPS[op] ? { ok: true, value: null } : null;
  }

  // The phone input sheet's heading key for what was asked.
  function phoneHeading(kinds) {
    if (kinds.length === 1 && TEXTS["kind_" + kinds[0]]) return "kind_" + kinds[0];
    return "kind_any";
  }

  // fromPhone's result: {ok, items} with the first item's keys on it.
  function phoneResult(items) {
    var r = { ok: true, items: items };
    var first = items[0];
    if (first && typeof first === "object") {
      for (var k in first) if (k !== "ok" && k !== "items") r[k] = first[k];
    }
    return r;
  }

  // A sandboxed team app's Python runs in the page (Pyodide). Its data
  // folder lives in the page's IndexedDB; this dispatcher answers as the
  // computer's does.
  var PY_DISPATCH = [
    "import json, sys, io, time, traceback, inspect, importlib.util, ostrel",
    "def _ostrel_call(entry, fn, args_json):",
    "    t0 = time.time(); buf = io.StringIO(); out = {}",
    "    try:",
    "        args = json.loads(args_json)",
    "    except Exception as e:",
    "        return json.dumps({'ok': False, 'error': 'arguments were not valid JSON: %s' % e})",
    "    old = sys.stdout, sys.stderr",
    "    try:",
    "        ostrel._bind(_ostrel_id, '/app')",
    "        spec = importlib.util.spec_from_file_location('ostrel_app', '/app/' + entry)",
    "        mod = importlib.util.module_from_spec(spec); spec.loader.exec_module(mod)",
    "        f = None if fn.startswith('_') else getattr(mod, fn, None)",
    "        if not callable(f):",
    "            names = sorted(n for n in dir(mod) if not n.startswith('_') and callable(getattr(mod, n)))",
    "            raise AttributeError('%s defines no function %r. It defines: %s' % (entry, fn, ', '.join(names) or '(nothing)'))",
    "        sys.stdout = sys.stderr = buf",
    "        try:",
    "            takes = len(inspect.signature(f).parameters) > 0",
    "        except Exception:",
    "            takes = True",
    "        r = f(args) if takes else f()",
    "        sys.stdout, sys.stderr = old",
    "        json.dumps(r)",
    "        out = {'ok': True, 'result': r}",
    "    except Exception as e:",
    "        sys.stdout, sys.stderr = old",
    "        out = {'ok': False, 'error': '%s: %s' % (type(e).__name__, e), 'traceback': ''.join(traceback.format_exception(e, limit=6))}",
    "    finally:",
    "        ostrel._unbind()",
    "    printed = buf.getvalue().strip()",
    "    if printed: out['stdout'] = printed[-4000:]",
    "    out['ms'] = int((time.time() - t0) * 1000)",
    "    return json.dumps(out, default=str)",
  ].join("\n");

  var pure = {
    LANGS: LANGS, TEXTS: TEXTS, KEPT_OPS: KEPT_OPS,
    langSet: langSet, text: text, appIDOf: appIDOf, pageModes: pageModes,
    deskMessageTaken: deskMessageTaken, tryStyleOK: tryStyleOK, base64urlText: base64urlText,
    leavesThroughDesk: leavesThroughDesk, linksOut: linksOut, scaledSize: scaledSize,
    firstImages: firstImages, roomName: roomName, shareBase: shareBase, roomAddress: roomAddress,
    roomLink: roomLink, shareMessage: shareMessage, mailtoLink: mailtoLink, smsLink: smsLink,
    whatsappLink: whatsappLink, lookText: lookText, words: words, firstLine: firstLine,
    streamEvery: streamEvery, panelEvery: panelEvery, pinLabel: pinLabel, serviceLine: serviceLine,
    encodeWAV: encodeWAV, keptAnswer: keptAnswer, phoneHeading: phoneHeading, phoneResult: phoneResult,
    PY_DISPATCH: PY_DISPATCH,
  };

  if (typeof document === "undefined" || typeof location === "undefined" || !global.document) {
    global.ostrelShim = pure;
    return;
  }

