// The bridge client of every app page: defines window.ostrel, whose calls
// become POST /bridge/<app id>/<op> on the page's own origin, shows the
// small sheets some calls need, talks with the desk page that frames the
// app, and keeps a page that saves nothing (a kept version, a walkthrough,
// a view-only website) from saving anything. Everything runs on the page's
// one thread.
//
// It is a plain script with no build step. Run where there is no page (node),
// it only leaves its pure rules in globalThis.ostrelShim, for the tests.
(function (global) {
  "use strict";

  // ======================================================================
  // Pure rules: no page needed.
  // ======================================================================

  var LANGS = ["en", "zh", "zh-hant", "es", "pt"];

  // key -> [en, zh, zh-hant, es, pt]; "{n}" and the like are filled in.
  var TEXTS = {
    view_only: [
      "View only: changes you make here are not saved.",
      "仅供查看：你在这里所做的更改不会被保存。",
      "僅供檢視：你在這裡所做的變更不會被儲存。",
      "Solo lectura: los cambios que hagas aquí no se guardan.",
      "Somente leitura: as alterações feitas aqui não são salvas.",
    ],
    close: ["Close", "关闭", "關閉", "Cerrar", "Fechar"],
    host_offline: [
      "The team's host is offline. This app's data and functions are on that computer: it answers again when the host is back.",
      "团队的主机已离线。此应用的数据和功能都在那台电脑上：主机恢复后即可再次使用。",
      "團隊的主機已離線。此應用程式的資料和功能都在那台電腦上：主機恢復後即可再次使用。",
      "El equipo anfitrión del grupo está desconectado. Los datos y las funciones de esta app están en ese equipo: vuelve a responder cuando el anfitrión regrese.",
      "O computador anfitrião da equipe está offline. Os dados e as funções deste app estão nele: ele volta a responder quando o anfitrião voltar.",
    ],
    cancel: ["Cancel", "取消", "取消", "Cancelar", "Cancelar"],
    done: ["Done", "完成", "完成", "Listo", "Concluir"],
    photo_title: [
      "Take the picture on your phone",
      "在手机上拍照",
      "在手機上拍照",
      "Toma la foto con tu teléfono",
      "Tire a foto no seu celular",
    ],
    photo_open: [
      "Tessary is open on your phone: the camera is one tap away there.",
      "Tessary 已在你的手机上打开：在那里轻点一下即可拍照。",
      "Tessary 已在你的手機上開啟：在那裡點一下即可拍照。",
      "Tessary está abierto en tu teléfono: la cámara está a un toque.",
      "O Tessary está aberto no seu celular: a câmera está a um toque.",
    ],
    phone_waiting: [
      "Open Tessary on your phone: the request is waiting there.",
      "在手机上打开 Tessary：请求正在那里等候。",
      "在手機上開啟 Tessary：請求正在那裡等候。",
      "Abre Tessary en tu teléfono: la solicitud te espera allí.",
      "Abra o Tessary no seu celular: o pedido está esperando lá.",
    ],
    input_open: [
      "Tessary is open on your phone: the request is there.",
      "Tessary 已在你的手机上打开：请求就在那里。",
      "Tessary 已在你的手機上開啟：請求就在那裡。",
      "Tessary está abierto en tu teléfono: la solicitud está allí.",
      "O Tessary está aberto no seu celular: o pedido está lá.",
    ],
    not_taken: [
      "Not taken on the phone.",
      "手机上没有拍照。",
      "手機上沒有拍照。",
      "No se tomó en el teléfono.",
      "Não foi tirada no celular.",
    ],
    nothing_sent: [
      "Nothing was sent from the phone.",
      "手机上没有发送任何内容。",
      "手機上沒有傳送任何內容。",
      "No se envió nada desde el teléfono.",
      "Nada foi enviado do celular.",
    ],
    received: ["{n} received", "已收到 {n} 项", "已收到 {n} 項", "{n} recibidos", "{n} recebidos"],
    kind_text: ["Say it on your phone", "在手机上说出来", "在手機上說出來", "Dilo en tu teléfono", "Diga no seu celular"],
    kind_sketch: ["Draw it on your phone", "在手机上画出来", "在手機上畫出來", "Dibújalo en tu teléfono", "Desenhe no seu celular"],
    kind_signature: ["Sign on your phone", "在手机上签名", "在手機上簽名", "Firma en tu teléfono", "Assine no seu celular"],
    kind_barcode: [
      "Scan the code with your phone",
      "用手机扫描条码",
      "用手機掃描條碼",
      "Escanea el código con tu teléfono",
      "Leia o código com seu celular",
    ],
    kind_photo: [
      "Take the picture on your phone",
      "在手机上拍照",
      "在手機上拍照",
      "Toma la foto con tu teléfono",
      "Tire a foto no seu celular",
    ],
    kind_any: ["Use your phone", "使用你的手机", "使用你的手機", "Usa tu teléfono", "Use seu celular"],
    listening: ["Listening…", "正在聆听…", "正在聆聽…", "Escuchando…", "Ouvindo…"],
    say_it: ["Say it", "说出来", "說出來", "Dilo", "Fale"],
    dictate_win: [
      "Press Windows + H to talk: your words are typed into the box",
      "按 Windows + H 开始说话：你说的话会输入到框中",
      "按 Windows + H 開始說話：你說的話會輸入到框中",
      "Pulsa Windows + H para hablar: tus palabras se escriben en el cuadro",
      "Pressione Windows + H para falar: suas palavras são digitadas na caixa",
    ],
    dictate_mac: [
      "Press Fn twice (or 🌐) to talk: your words are typed into the box",
      "按两次 Fn（或 🌐）开始说话：你说的话会输入到框中",
      "按兩次 Fn（或 🌐）開始說話：你說的話會輸入到框中",
      "Pulsa Fn dos veces (o 🌐) para hablar: tus palabras se escriben en el cuadro",
      "Pressione Fn duas vezes (ou 🌐) para falar: suas palavras são digitadas na caixa",
    ],
    or_type: ["Or type here", "或在这里输入", "或在這裡輸入", "O escribe aquí", "Ou digite aqui"],
    send_title: ["Send the link", "发送链接", "傳送連結", "Envía el enlace", "Envie o link"],
    send_line: [
      "Send this link by email or message. People open it in their browser, with nothing to install.",
      "通过电子邮件或消息发送此链接。对方在浏览器中打开即可，无需安装任何东西。",
      "透過電子郵件或訊息傳送此連結。對方在瀏覽器中開啟即可，無需安裝任何東西。",
      "Envía este enlace por correo o mensaje. Se abre en el navegador, sin instalar nada.",
      "Envie este link por e-mail ou mensagem. As pessoas o abrem no navegador, sem instalar nada.",
    ],
    copy: ["Copy", "复制", "複製", "Copiar", "Copiar"],
    email: ["Email", "电子邮件", "電子郵件", "Correo", "E-mail"],
    sms: ["Text", "短信", "簡訊", "SMS", "SMS"],
    whatsapp: ["WhatsApp", "WhatsApp", "WhatsApp", "WhatsApp", "WhatsApp"],
    close_button: ["Close", "关闭", "關閉", "Cerrar", "Fechar"],
    copied: [
      "Copied. Paste it into an email or message.",
      "已复制。把它粘贴到电子邮件或消息中。",
      "已複製。把它貼到電子郵件或訊息中。",
      "Copiado. Pégalo en un correo o mensaje.",
      "Copiado. Cole em um e-mail ou mensagem.",
    ],
    scan_open: [
      "Scan to open on a phone",
      "扫码在手机上打开",
      "掃描即可在手機上開啟",
      "Escanea para abrirlo en un teléfono",
      "Escaneie para abrir no celular",
    ],
    svc_ok: ["Running", "运行中", "執行中", "En marcha", "Em execução"],
    svc_stale: [
      "Running, no recent heartbeat",
      "运行中，最近没有心跳",
      "執行中，最近沒有心跳",
      "En marcha, sin latido reciente",
      "Em execução, sem sinal recente",
    ],
    svc_error: ["Running with an error", "运行中，有错误", "執行中，有錯誤", "En marcha con un error", "Em execução com um erro"],
    svc_down: ["Not running", "未运行", "未執行", "Detenido", "Parado"],
    svc_stopped: ["Stopped", "已停止", "已停止", "Parado", "Interrompido"],
    svc_undeployed: ["Not deployed yet", "尚未部署", "尚未部署", "Aún sin desplegar", "Ainda não implantado"],
    svc_unreached: [
      "Can’t reach the machine",
      "无法连接到这台机器",
      "無法連線到這台機器",
      "No se puede llegar a la máquina",
      "Não é possível alcançar a máquina",
    ],
    svc_not_deployed: [
      "Not deployed yet: press Deploy on Tessary’s Services page.",
      "尚未部署：请在 Tessary 的“服务”页面上点“部署”。",
      "尚未部署：請在 Tessary 的「服務」頁面上按「部署」。",
      "Aún sin desplegar: pulsa Desplegar en la página Servicios de Tessary.",
      "Ainda não implantado: clique em Implantar na página Serviços do Tessary.",
    ],
    svc_last_failed: ["Last action failed", "上次操作失败", "上次操作失敗", "La última acción falló", "A última ação falhou"],
    svc_none: [
      "This app has no services on a server yet.",
      "此应用在服务器上还没有服务。",
      "此應用程式在伺服器上還沒有服務。",
      "Esta app aún no tiene servicios en un servidor.",
      "Este app ainda não tem serviços em um servidor.",
    ],
    svc_ago: ["{n}s ago", "{n} 秒前", "{n} 秒前", "hace {n} s", "há {n} s"],
    svc_restarts: ["{n} restarts", "重启 {n} 次", "重新啟動 {n} 次", "{n} reinicios", "{n} reinícios"],
    svc_start: ["Start", "启动", "啟動", "Iniciar", "Iniciar"],
    svc_stop: ["Stop", "停止", "停止", "Detener", "Parar"],
    svc_restart: ["Restart", "重启", "重新啟動", "Reiniciar", "Reiniciar"],
    svc_log: ["Log", "日志", "日誌", "Registro", "Registro"],
  };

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

  // ======================================================================
  // The page.
  // ======================================================================

  var w = global;
  if (w.ostrel) return;
  var doc = document;
  var root = doc.documentElement;

  var view = w.OSTREL_VIEW && typeof w.OSTREL_VIEW === "object" ? w.OSTREL_VIEW : null;
  var team = w.OSTREL_TEAM && typeof w.OSTREL_TEAM === "object" ? w.OSTREL_TEAM : null;
  var mode = pageModes(location.pathname, location.search, view, team);
  var id = mode.id;
  var kept = mode.kept;
  var preview = mode.preview;
  var port = location.port;
  var framed = false;
  try { framed = w.parent && w.parent !== w; } catch (e) { framed = true; }
  var inDesk = false;
  var shell = false;
  var nativeOpen = w.open;

  function browserLang() {
    return (navigator.languages && navigator.languages[0]) || navigator.language || "en";
  }
  function pageLang() {
    return root.getAttribute("lang") || browserLang();
  }

  function delay(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  function asText(v) {
    if (v === null || v === undefined) return null;
    if (typeof v === "string") return v;
    try { return JSON.stringify(v); } catch (e) { return String(v); }
  }

  function errorOf(answer, fallback) {
    return new Error((answer && (answer.error || answer.text)) || fallback);
  }

  // ---- transport ------------------------------------------------------

  function bridgeURL(op) { return "/bridge/" + encodeURIComponent(id) + "/" + op; }
  function parse(t) {
    try { return JSON.parse(t); } catch (e) { return { ok: false, error: "bad result" }; }
  }

  // A synchronous request, for what apps use without waiting. One that
  // cannot be sent at all throws the browser's error.
  function sync(op, body) {
    var k = keptAnswer(op, kept);
    if (k) return k;
    var x = new XMLHttpRequest();
    x.open("POST", bridgeURL(op), false);
    x.setRequestHeader("content-type", "application/json");
    x.send(JSON.stringify(body || {}));
    return parse(x.responseText);
  }

  function async(op, body, extra) {
    var k = keptAnswer(op, kept);
    if (k) return Promise.resolve(k);
    var init = {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body || {}),
    };
    if (extra) for (var key in extra) init[key] = extra[key];
    return fetch(bridgeURL(op), init).then(function (r) { return r.text(); }).then(parse);
  }

  function value(answer, fallback) {
    if (!answer || !answer.ok) return fallback;
    return answer.value === undefined ? fallback : answer.value;
  }

  // Resolves the answer's value; rejects with its error, or with
  // `failed` when the request itself failed.
  function valueOrReject(op, body, failed) {
    return async(op, body).then(
      function (a) {
        if (!a || !a.ok) throw errorOf(a, failed || "failed");
        return a.value;
      },
      function () { throw new Error(failed || "failed"); },
    );
  }

  function teamRefuse(what) {
    return Promise.reject(new Error("Team apps cannot use " + what));
  }

  // ---- the theme ------------------------------------------------------

  var themeFns = [];
  var forced = mode.theme;
  var store = null;
  try { store = w.localStorage; } catch (e) { store = null; }
  var rawGet = store ? Storage.prototype.getItem : null;
  var rawSet = store ? Storage.prototype.setItem : null;

  function stored(key) {
    try { return store ? rawGet.call(store, key) : null; } catch (e) { return null; }
  }
  function keep(key, v) {
    try { if (store) rawSet.call(store, key, v); } catch (e) { /* full or refused */ }
  }
  function systemTheme() {
    try { return matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light"; }
    catch (e) { return "light"; }
  }
  function currentTheme() {
    if (forced) return forced;
    var t = stored("desk:theme");
    return t === "light" || t === "dark" ? t : systemTheme();
  }
  function applyTheme() {
    var t = currentTheme();
    root.setAttribute("data-corvane-theme", t);
    themeFns.forEach(function (fn) { try { fn(t); } catch (e) { /* the app's own fault */ } });
  }

  // ---- the look in step with the desk (app origins only) ---------------

  var lookKeys = { "desk:theme": 1, "desk:size": 1 };
  function sendLook(key, v) {
    async("look", { key: key, value: v == null ? "" : String(v) }).catch(function () {});
  }

  if (store) {
    try {
      // A forced theme reads as stored but is never written; a page that
      // stores one ends the forcing.
      Storage.prototype.getItem = function (key) {
        if (this === store && forced && key === "desk:theme") return forced;
        return rawGet.call(this, key);
      };
      Storage.prototype.setItem = function (key, v) {
        rawSet.call(this, key, v);
        if (this !== store) return;
        if (key === "desk:theme") forced = null;
        if (lookKeys[key] && !kept) sendLook(key, v);
        if (key === "desk:theme") applyTheme();
      };
    } catch (e) { /* a locked-down page keeps the browser's own */ }
  }

  function stepLook() {
    if (!store || !/\.localhost$/.test(location.hostname)) return;
    try {
      if (stored("desk:migrated") === null) {
        var handed = value(sync("legacyStorage", {}), null);
        if (handed && handed.ready) {
          var items = handed.items || {};
          Object.keys(items).forEach(function (k) {
            if (stored(k) === null) keep(k, items[k]);
          });
          keep("desk:migrated", String(Date.now()));
        }
      }
    } catch (e) { /* go on without the copy */ }
    try {
      var desk = value(sync("look", {}), null) || {};
      Object.keys(lookKeys).forEach(function (k) {
        var mine = stored(k);
        if (typeof desk[k] === "string" && desk[k] !== "") {
          if (mine !== desk[k]) keep(k, desk[k]);
        } else if (mine !== null && mine !== "" && !kept) {
          sendLook(k, mine);
        }
      });
    } catch (e) { /* go on with the page's own look */ }
  }

  // ---- talking with the desk -------------------------------------------

  function tell(kind, data) {
    if (!framed) return;
    try { w.parent.postMessage({ ostrel: kind, plugin: id, data: data }, "*"); } catch (e) {}
  }
  // An answer to a request of the desk, to the origin that asked.
  function answerDesk(origin, kind, data) {
    try { w.parent.postMessage({ ostrel: kind, plugin: id, data: data }, origin); } catch (e) {}
  }

  var asks = { next: 1, open: {} };
  function askDesk(kind, data, ms) {
    if (!framed) return Promise.reject(new Error("open this app in Tessary to use " + kind));
    var rid = asks.next++;
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () {
        delete asks.open[rid];
        reject(new Error("Tessary did not answer"));
      }, ms || 120000);
      asks.open[rid] = function (msg) {
        clearTimeout(timer);
        delete asks.open[rid];
        if (msg.error) reject(new Error(String(msg.error)));
        else resolve(msg.value);
      };
      tell("ask", { rid: rid, kind: kind, data: data || {} });
    });
  }

  // A small note at the bottom of a page outside the desk, where toasts
  // have no desk to go to.
  function pageToast(msg) {
    if (!doc.body) return;
    var box = doc.createElement("div");
    box.setAttribute("role", "status");
    box.setAttribute("data-ostrel-toast", "");
    box.textContent = String(msg).slice(0, 200);
    box.style.cssText = "position:fixed;left:50%;bottom:24px;transform:translateX(-50%);z-index:2147483647;" +
      "background:#1f2329;color:#fff;padding:10px 16px;border-radius:10px;font:14px/1.4 system-ui,sans-serif;" +
      "box-shadow:0 6px 24px rgba(0,0,0,.25);max-width:80vw";
    doc.body.appendChild(box);
    setTimeout(function () { box.remove(); }, 4000);
  }
  function toast(msg) {
    if (framed) tell("toast", String(msg));
    else pageToast(msg);
  }

  // ---- element descriptions --------------------------------------------

  var DESC_ATTRS = /^(name|placeholder|aria-label|title|for|href|data-.+)$/;

  function hasValue(el) {
    var tag = el.tagName;
    if (tag === "TEXTAREA" || tag === "SELECT") return true;
    return tag === "INPUT" && !/^(button|submit|reset|image)$/i.test(el.type || "");
  }

  function visibleText(el) {
    var t = el.innerText;
    return t == null ? el.textContent || "" : t;
  }

  function describe(el) {
    if (!el || el.nodeType !== 1) return null;
    var attrs = [];
    for (var i = 0; i < el.attributes.length && attrs.length < 8; i++) {
      var a = el.attributes[i];
      if (DESC_ATTRS.test(a.name) && a.value.length >= 1 && a.value.length <= 80) {
        attrs.push(a.name + '="' + a.value + '"');
      }
    }
    if (!el.id && attrs.length < 8) {
      var up = el.parentElement;
      while (up && !up.id) up = up.parentElement;
      if (up) attrs.push('id="' + up.id + '"');
    }
    return {
      tag: el.tagName.toLowerCase(),
      id: el.id || "",
      classes: Array.prototype.slice.call(el.classList, 0, 6),
      text: firstLine(hasValue(el) ? el.getAttribute("placeholder") || "" : visibleText(el)),
      attrs: attrs,
    };
  }

  function cssEscape(s) {
    return w.CSS && CSS.escape ? CSS.escape(s) : String(s).replace(/[^\w-]/g, "\\$&");
  }

  function uniqueID(el) {
    if (!el.id) return false;
    try { return doc.querySelectorAll("#" + cssEscape(el.id)).length === 1; } catch (e) { return false; }
  }

  // The CSS path of a picked element, and whether it stays true when the
  // page redraws lists from its data.
  function cssPath(el) {
    var steps = [];
    var stable = true;
    var byID = false;
    try {
      for (var cur = el; cur && cur !== doc.body && cur !== root; cur = cur.parentElement) {
        if (uniqueID(cur)) {
          steps.unshift("#" + cssEscape(cur.id));
          byID = true;
          break;
        }
        var tag = cur.tagName.toLowerCase();
        var parent = cur.parentElement;
        var same = parent ? Array.prototype.filter.call(parent.children, function (c) { return c.tagName === cur.tagName; }) : [cur];
        if (same.length > 1) {
          steps.unshift(tag + ":nth-of-type(" + (same.indexOf(cur) + 1) + ")");
          if (same.length >= 3 || rowsOfData(same)) stable = false;
        } else {
          steps.unshift(tag);
        }
      }
    } catch (e) {
      stable = false;
    }
    if (el === doc.body) return { path: "body", stable: stable };
    return { path: byID ? steps.join(" > ") : ["body"].concat(steps).join(" > "), stable: stable };
  }

  function rowsOfData(group) {
    var cls = group[0].className;
    var kids = group[0].children.length;
    return group.every(function (g) { return g.className === cls && g.children.length === kids; });
  }

  // ---- what the page shows ---------------------------------------------

  function shown(el) {
    if (!el || !el.getClientRects || el.getClientRects().length === 0) return false;
    var r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    var s = getComputedStyle(el);
    return s.visibility !== "hidden" && s.display !== "none";
  }

  function fieldLabel(el) {
    var label = el.getAttribute("aria-label");
    if (!label && el.labels && el.labels.length) label = visibleText(el.labels[0]);
    if (!label) label = el.getAttribute("placeholder") || el.getAttribute("name") || el.id || el.tagName.toLowerCase();
    return words(label, 120);
  }

  function lookAnswer() {
    var lt = lookText(doc.body ? visibleText(doc.body) : "");
    var fields = [];
    var els = doc.querySelectorAll("input, textarea, select");
    for (var i = 0; i < els.length && fields.length < 40; i++) {
      var el = els[i];
      if (el.tagName === "INPUT" && /^(password|hidden|file|button|submit|reset|image)$/i.test(el.type)) continue;
      if (!shown(el)) continue;
      var v;
      if (el.tagName === "SELECT") v = el.selectedIndex >= 0 ? el.options[el.selectedIndex].text : "";
      else if (el.type === "checkbox" || el.type === "radio") v = el.checked ? "checked" : "";
      else v = el.value;
      if (!v) continue;
      fields.push({ label: fieldLabel(el), value: String(v).slice(0, 4000) });
    }
    var sel = "";
    try { sel = String(w.getSelection() || "").slice(0, 4000); } catch (e) {}
    return {
      title: doc.title,
      path: location.pathname + location.hash,
      text: lt.text,
      cut: lt.cut,
      fields: fields,
      selection: sel,
    };
  }

  // ---- trying a look -----------------------------------------------------

  function setTryStyle(css) {
    var old = doc.querySelector("style[data-tessary-try]");
    if (old) old.remove();
    if (!css) return;
    var el = doc.createElement("style");
    el.setAttribute("data-tessary-try", "");
    el.textContent = css;
    (doc.head || root).appendChild(el);
    if (doc.readyState === "loading") {
      doc.addEventListener("DOMContentLoaded", function () {
        if (el.isConnected) (doc.head || root).appendChild(el);
      }, { once: true });
    }
  }

  // ---- picking -----------------------------------------------------------

  var pick = null;     // {rid, origin, box, target}
  var picked = null;   // the element picked last

  function outlineBox(color, fill, dashed) {
    var box = doc.createElement("div");
    box.setAttribute("data-tessary-layer", "");
    box.style.cssText = "position:fixed;pointer-events:none;z-index:2147483646;box-sizing:border-box;" +
      "border:2px " + (dashed ? "dashed " : "solid ") + color + ";background:" + fill + ";display:none";
    root.appendChild(box);
    return box;
  }
  function placeBox(box, el, pad) {
    if (!el || !el.isConnected) { box.style.display = "none"; return; }
    var r = el.getBoundingClientRect();
    pad = pad || 0;
    box.style.display = "block";
    box.style.left = r.left - pad + "px";
    box.style.top = r.top - pad + "px";
    box.style.width = r.width + 2 * pad + "px";
    box.style.height = r.height + 2 * pad + "px";
  }

  function inLayer(el) {
    return !!(el && el.closest && el.closest("[data-tessary-layer]"));
  }

  function startPick(rid, origin) {
    stopPick();
    pick = { rid: rid, origin: origin, box: outlineBox("#e5383b", "rgba(229,56,59,.08)") };
  }
  function stopPick() {
    if (!pick) return;
    pick.box.remove();
    pick = null;
  }
  function pickedAnswer(el) {
    if (!el) return null;
    var d = describe(el);
    var p = cssPath(el);
    d.path = p.path;
    d.stable = p.stable;
    if (el.children.length === 0) d.words = words(visibleText(el), 200);
    return d;
  }

  function onPickEvent(e) {
    if (!pick) return false;
    if (e.type === "mouseover" || e.type === "pointermove" || e.type === "mousemove") {
      if (!inLayer(e.target)) { pick.target = e.target; placeBox(pick.box, e.target); }
      return true;
    }
    if (e.type === "keydown") {
      if (e.key !== "Escape") return false;
      e.preventDefault();
      e.stopImmediatePropagation();
      var p = pick;
      stopPick();
      answerDesk(p.origin, "picked", { rid: p.rid, el: null });
      return true;
    }
    if (inLayer(e.target)) return false;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.type === "click") {
      var q = pick;
      stopPick();
      picked = e.target;
      answerDesk(q.origin, "picked", { rid: q.rid, el: pickedAnswer(e.target) });
    }
    return true;
  }

  // ---- changing the picked element -------------------------------------

  var drag = null;

  function siblingEl(el, dir) {
    return dir < 0 ? el.previousElementSibling : el.nextElementSibling;
  }

  function hand(msg, origin) {
    var rid = msg.rid;
    var el = picked;
    var reply = function (data) { data.rid = rid; answerDesk(origin, "handed", data); };
    if (!el || !el.isConnected) return reply({ ok: false });
    var size = function (f) {
      var px = parseFloat(getComputedStyle(el).fontSize) || 16;
      var v = Math.round(px * f) + "px";
      el.style.fontSize = v;
      return reply({ ok: true, prop: "font-size", value: v });
    };
    switch (msg.op) {
      case "hide":
        el.style.display = "none";
        return reply({ ok: true, prop: "display", value: "none" });
      case "color":
        el.style.color = String(msg.value || "");
        return reply({ ok: true, prop: "color", value: String(msg.value || "") });
      case "bg":
        el.style.background = String(msg.value || "");
        return reply({ ok: true, prop: "background", value: String(msg.value || "") });
      case "bigger": return size(1.15);
      case "smaller": return size(1 / 1.15);
      case "up": {
        var prev = siblingEl(el, -1);
        if (!prev) return reply({ ok: false });
        el.parentNode.insertBefore(el, prev);
        return reply({ ok: true, moved: "before", other: describe(prev) });
      }
      case "down": {
        var next = siblingEl(el, 1);
        if (!next) return reply({ ok: false });
        el.parentNode.insertBefore(next, el);
        return reply({ ok: true, moved: "after", other: describe(next) });
      }
      case "drag":
        return startDrag(el, reply);
      default:
        return reply({ ok: false });
    }
  }

  function startDrag(el, reply) {
    endDrag(null);
    drag = {
      el: el, reply: reply, moving: false,
      parent: el.parentNode, next: el.nextSibling,
      outline: el.style.outline, cursor: el.style.cursor,
    };
    el.style.outline = "2px dashed #2563eb";
    el.style.cursor = "grab";
  }

  // Ends a drag: `how` is "drop", "escape", or null for a silent end.
  function endDrag(how) {
    if (!drag) return;
    var d = drag;
    drag = null;
    d.el.style.outline = d.outline;
    d.el.style.cursor = d.cursor;
    d.el.style.pointerEvents = "";
    if (!how) return;
    if (how === "escape") {
      d.parent.insertBefore(d.el, d.next && d.next.parentNode === d.parent ? d.next : null);
      return d.reply({ ok: false });
    }
    if (d.el.parentNode === d.parent && d.el.nextSibling === d.next) return d.reply({ ok: false });
    var after = siblingEl(d.el, 1);
    if (after) return d.reply({ ok: true, moved: "before", other: describe(after) });
    var before = siblingEl(d.el, -1);
    return d.reply({ ok: true, moved: "after", other: describe(before) });
  }

  function dragOver(x, y) {
    var el = drag.el;
    el.style.pointerEvents = "none";
    var under = doc.elementFromPoint(x, y);
    el.style.pointerEvents = "";
    while (under && under.parentNode !== el.parentNode) under = under.parentElement;
    if (!under || under === el) return;
    var me = el.getBoundingClientRect();
    var r = under.getBoundingClientRect();
    var sideBySide = Math.abs(me.top - r.top) < r.height / 2;
    var before = sideBySide ? x < r.left + r.width / 2 : y < r.top + r.height / 2;
    el.parentNode.insertBefore(el, before ? under : under.nextSibling);
  }

  function onDragEvent(e) {
    if (!drag) return false;
    var t = e.type;
    if (t === "keydown") {
      if (e.key !== "Escape") return false;
      e.preventDefault();
      e.stopImmediatePropagation();
      endDrag("escape");
      return true;
    }
    if (t === "pointerdown" || t === "mousedown") {
      if (drag.el.contains(e.target)) {
        drag.moving = true;
        drag.el.style.cursor = "grabbing";
      }
      e.preventDefault();
      e.stopImmediatePropagation();
      return true;
    }
    if ((t === "pointermove" || t === "mousemove") && drag.moving) {
      e.preventDefault();
      dragOver(e.clientX, e.clientY);
      return true;
    }
    if (t === "pointerup" || t === "mouseup") {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (drag.moving && t === "pointerup") endDrag("drop");
      return true;
    }
    if (t === "click") {
      e.preventDefault();
      e.stopImmediatePropagation();
      return true;
    }
    return false;
  }

  // ---- marks over the page ---------------------------------------------

  var layer = null;  // {kind: "show"|"choose", rid, origin, el, marks, timer, ...}

  var BLUE = "#2563eb";
  var AMBER = "#d97706";

  function markWords(el) {
    var t = visibleText(el) || el.value || el.getAttribute("placeholder") || el.getAttribute("aria-label") || "";
    return words(t, 100000).toLowerCase();
  }

  function findMark(mark) {
    var found = [];
    var want = words(mark.text, 100000).toLowerCase();
    if (mark.selector) {
      try {
        found = Array.prototype.filter.call(doc.querySelectorAll(String(mark.selector)), function (el) {
          return !inLayer(el) && shown(el);
        });
      } catch (e) { found = []; }
      if (want && found.length) {
        var narrow = found.filter(function (el) { return markWords(el).indexOf(want) >= 0; });
        if (narrow.length) found = narrow;
      }
    }
    if (!found.length && want) {
      var best = null;
      var bestLen = Infinity;
      var all = doc.body ? doc.body.getElementsByTagName("*") : [];
      for (var i = 0; i < all.length && i < 6000; i++) {
        var el = all[i];
        if (/^(SCRIPT|STYLE|TEMPLATE|NOSCRIPT)$/.test(el.tagName) || inLayer(el)) continue;
        var ws = markWords(el);
        if (ws.indexOf(want) < 0 || ws.length >= bestLen || !shown(el)) continue;
        best = el;
        bestLen = ws.length;
      }
      if (best) found = [best];
    }
    return found.slice(0, 12);
  }

  function makeLayer(kind, rid, origin) {
    removeLayer();
    var el = doc.createElement("div");
    el.setAttribute("data-tessary-layer", "");
    el.style.cssText = "position:fixed;inset:0;z-index:2147483646;pointer-events:none;";
    root.appendChild(el);
    layer = { kind: kind, rid: rid, origin: origin, el: el, marks: [], started: Date.now(), found: "" };
    layer.timer = setInterval(placeMarks, 400);
    return layer;
  }

  function removeLayer() {
    if (!layer) return;
    clearInterval(layer.timer);
    layer.el.remove();
    layer = null;
  }

  function addMark(mark, i, color, label) {
    var m = {
      n: layer.kind === "choose" ? i : pinNumber(mark, i), src: mark, color: color,
      els: [], boxes: [], misses: 0, lit: 0,
    };
    var pin = doc.createElement("div");
    pin.textContent = label;
    pin.style.cssText = "position:fixed;pointer-events:auto;cursor:pointer;min-width:22px;height:22px;" +
      "padding:0 6px;box-sizing:border-box;border-radius:11px;background:" + color + ";color:#fff;" +
      "font:700 13px/22px system-ui,sans-serif;text-align:center;box-shadow:0 2px 6px rgba(0,0,0,.3);display:none";
    if (mark.note) pin.title = String(mark.note).slice(0, 200);
    pin.addEventListener("click", function (e) {
      e.stopPropagation();
      m.lit = Date.now() + 2500;
      placeMarks();
      if (layer && layer.kind === "show") answerDesk(layer.origin, "pin", { n: m.n });
    });
    layer.el.appendChild(pin);
    m.pin = pin;
    layer.marks.push(m);
    return m;
  }

  function placeMarks() {
    if (!layer) return;
    var now = Date.now();
    var early = now - layer.started < 5000 || layer.kind === "choose";
    var found = [];
    var missing = [];
    layer.marks.forEach(function (m) {
      var gone = !m.els.length || m.els.some(function (el) { return !el.isConnected; });
      if (gone && m.misses <= 15) {
        m.els = findMark(m.src);
        m.misses = m.els.length ? 0 : m.misses + 1;
      }
      (m.els.length ? found : missing).push(m.n);
      var outline = early || m.lit > now;
      while (m.boxes.length < m.els.length) {
        var b = doc.createElement("div");
        b.style.cssText = "position:fixed;pointer-events:none;box-sizing:border-box;border-radius:4px;";
        layer.el.insertBefore(b, layer.el.firstChild);
        m.boxes.push(b);
      }
      m.boxes.forEach(function (b, k) {
        var el = m.els[k];
        if (!el || !outline) { b.style.display = "none"; return; }
        var r = el.getBoundingClientRect();
        var lit = m.lit > now;
        b.style.display = "block";
        b.style.left = r.left - 3 + "px";
        b.style.top = r.top - 3 + "px";
        b.style.width = r.width + 6 + "px";
        b.style.height = r.height + 6 + "px";
        b.style.border = (lit ? 3 : 2) + "px solid " + m.color;
        b.style.boxShadow = "0 0 0 " + (lit ? 6 : 4) + "px " + m.color + "33";
      });
      if (!m.els.length) { m.pin.style.display = "none"; return; }
      var first = m.els[0].getBoundingClientRect();
      var x = Math.min(Math.max(first.left - 16, 2), innerWidth - 26);
      var y = Math.min(Math.max(first.top - 12, 2), innerHeight - 24);
      m.pin.style.display = "block";
      m.pin.style.left = x + "px";
      m.pin.style.top = y + "px";
    });
    var key = found.join(",") + "|" + missing.join(",");
    if (key !== layer.found) {
      layer.found = key;
      if (layer.kind === "show") {
        answerDesk(layer.origin, "shown", { rid: layer.rid, found: found, missing: missing });
      }
    }
  }

  function showMarks(msg, origin) {
    makeLayer("show", msg.rid, origin);
    var marks = Array.isArray(msg.marks) ? msg.marks.slice(0, 6) : [];
    marks.forEach(function (mark, i) {
      mark = mark && typeof mark === "object" ? mark : {};
      addMark(mark, i, mark.kind === "assumed" ? AMBER : BLUE, pinLabel(mark, i));
    });
    placeMarks();
  }

  function chooseMarks(msg, origin) {
    makeLayer("choose", msg.rid, origin);
    var choices = Array.isArray(msg.choices) ? msg.choices.slice(0, 4) : [];
    choices.forEach(function (c, i) {
      addMark(c && typeof c === "object" ? c : {}, i, AMBER, "ABCD".charAt(i));
    });
    placeMarks();
    var found = [];
    layer.marks.forEach(function (m, i) { if (m.els.length) found.push(i); });
    answerDesk(origin, "choosing", { rid: msg.rid, found: found });
  }

  function flashMark(n) {
    if (!layer) return;
    layer.marks.forEach(function (m) {
      if (m.n !== n || !m.els.length) return;
      try { m.els[0].scrollIntoView({ behavior: "smooth", block: "center" }); } catch (e) {}
      m.lit = Date.now() + 2500;
    });
    placeMarks();
  }

  // The choice whose elements hold el, or -1.
  function choiceOf(el) {
    if (!layer || layer.kind !== "choose") return -1;
    for (var i = 0; i < layer.marks.length; i++) {
      if (layer.marks[i].els.some(function (c) { return c === el || c.contains(el); })) return i;
    }
    return -1;
  }

  function onLayerEvent(e) {
    if (!layer) return false;
    var t = e.type;
    if (layer.kind === "show") {
      if ((t === "pointerdown" || t === "mousedown" || t === "keydown") && !inLayer(e.target)) {
        var rid = layer.rid;
        var origin = layer.origin;
        removeLayer();
        answerDesk(origin, "unshown", { rid: rid });
      }
      return false;
    }
    // choose
    if (t === "keydown") {
      if (e.key !== "Escape") return false;
      e.preventDefault();
      e.stopImmediatePropagation();
      var l = layer;
      removeLayer();
      answerDesk(l.origin, "chosen", { rid: l.rid, i: -1 });
      return true;
    }
    if (!/^(pointerdown|pointerup|mousedown|mouseup|click)$/.test(t)) return false;
    var i = choiceOf(e.target);
    if (i < 0) return false;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (t === "click") {
      var c = layer;
      var el = c.marks[i].els.find(function (x) { return x === e.target || x.contains(e.target); }) || e.target;
      removeLayer();
      answerDesk(c.origin, "chosen", { rid: c.rid, i: i, el: describe(el) });
    }
    return true;
  }

  // ---- recording what the person does ------------------------------------

  var rec = null;  // {rid, steps, errors, last: Map}

  function isField(el) {
    if (!el || !el.tagName) return false;
    if (el.tagName === "TEXTAREA" || el.tagName === "SELECT") return true;
    return el.tagName === "INPUT" && !/^(button|submit|reset|checkbox|radio|file|image)$/i.test(el.type || "");
  }

  function recSelector(el) {
    if (uniqueID(el)) return "#" + cssEscape(el.id);
    var s = el.tagName.toLowerCase();
    Array.prototype.slice.call(el.classList, 0, 3).forEach(function (c) { s += "." + cssEscape(c); });
    var name = el.getAttribute("name");
    if (name && name.length < 60) s += '[name="' + name.replace(/["\\]/g, "\\$&") + '"]';
    return s;
  }

  function recWords(el) {
    var t = visibleText(el);
    if (!words(t, 60)) t = el.getAttribute("aria-label") || el.getAttribute("placeholder") || "";
    return words(t, 60);
  }

  function recStep(step) {
    if (rec && rec.steps.length < 30) rec.steps.push(step);
  }

  function recField(el) {
    if (!rec || !isField(el) || (el.type || "").toLowerCase() === "password") return;
    var v = el.value;
    if (rec.last.get(el) === v) return;
    rec.last.set(el, v);
    if (el.tagName === "SELECT") {
      var opt = el.selectedIndex >= 0 ? el.options[el.selectedIndex] : null;
      recStep({ do: "select", selector: recSelector(el), value: v, label: opt ? words(opt.text, 60) : "" });
      return;
    }
    var label = el.getAttribute("placeholder") || (el.labels && el.labels.length ? words(visibleText(el.labels[0]), 60) : "") ||
      el.getAttribute("name") || "";
    recStep({ do: "type", selector: recSelector(el), value: String(v).slice(0, 500), label: label });
  }

  var CLICKABLE = "button, a, label, summary, select, input, textarea, [role=button], [onclick]";

  function onRecordEvent(e) {
    if (!rec || inLayer(e.target)) return;
    if (e.type === "click") {
      var t = e.target && e.target.closest ? e.target.closest(CLICKABLE) || e.target : e.target;
      if (!t || !t.tagName) return;
      if (isField(t)) return;
      if (t.tagName === "LABEL" && isField(t.control)) return;
      var ws = t.tagName === "INPUT" ? "" : recWords(t);
      recStep({
        do: "click", selector: recSelector(t), text: ws,
        label: recWords(t) || t.getAttribute("aria-label") || t.getAttribute("title") || "",
      });
    } else if (e.type === "change") {
      recField(e.target);
    } else if (e.type === "keydown" && (e.key === "Enter" || e.key === "Escape")) {
      if (e.key === "Enter" && e.target && e.target.tagName === "TEXTAREA") return;
      recField(e.target);
      recStep({ do: "key", value: e.key });
    }
  }

  function recError(message) {
    if (rec && rec.errors.length < 10) rec.errors.push(String(message).slice(0, 300));
  }

  // ---- the desk's messages -------------------------------------------------

  var capturing = ["click", "pointerdown", "pointerup", "mousedown", "mouseup", "pointermove",
    "mousemove", "mouseover", "keydown", "change"];
  var swallowUntil = 0;

  function onCapture(e) {
    var t = e.type;
    if (swallowUntil > Date.now() && (t === "click" || t === "mouseup")) {
      e.preventDefault();
      e.stopImmediatePropagation();
      return;
    }
    if (t !== "change") {
      var dragging = !!drag;
      if (onDragEvent(e)) {
        if (dragging && !drag) swallowUntil = Date.now() + 400;
        return;
      }
      if (onPickEvent(e)) return;
      if (onLayerEvent(e)) return;
    }
    if (t === "click" || t === "change" || t === "keydown") onRecordEvent(e);
  }

  function onDeskMessage(ev) {
    var msg = ev.data;
    var fromParent = false;
    try { fromParent = framed && ev.source === w.parent; } catch (e) {}
    if (!deskMessageTaken(msg, { framed: framed, fromParent: fromParent, origin: ev.origin, port: port })) return;
    var origin = ev.origin;
    switch (msg.desk) {
      case "answer": {
        var open = asks.open[msg.rid];
        if (open) open(msg);
        return;
      }
      case "frame":
        inDesk = true;
        shell = !!msg.shell;
        if (forced && (msg.theme === "light" || msg.theme === "dark") && msg.theme !== forced) {
          forced = msg.theme;
        }
        applyTheme();
        return;
      case "look": {
        var a = lookAnswer();
        a.rid = msg.rid;
        answerDesk(origin, "look", a);
        return;
      }
      case "style":
        setTryStyle(tryStyleOK(msg.css));
        return;
      case "pick": return startPick(msg.rid, origin);
      case "unpick": return stopPick();
      case "hand": return hand(msg, origin);
      case "show": return showMarks(msg, origin);
      case "flash": return flashMark(msg.n);
      case "choose": return chooseMarks(msg, origin);
      case "unshow": return removeLayer();
      case "record":
        rec = { rid: msg.rid, steps: [], errors: [], last: new Map() };
        return;
      case "unrecord": {
        var r = rec;
        if (r && doc.activeElement) recField(doc.activeElement);
        rec = null;
        answerDesk(origin, "recorded", {
          rid: r && r.rid != null ? r.rid : msg.rid,
          steps: r ? r.steps : [],
          errors: r ? r.errors : [],
          path: location.pathname + location.hash,
        });
        return;
      }
    }
  }

  // ---- links and windows ---------------------------------------------------

  function absolute(href) {
    try { return new URL(href, location.href).href; } catch (e) { return null; }
  }

  try {
    w.open = function (url, target, features) {
      var t = target === undefined ? "_blank" : target;
      var abs = url == null ? null : absolute(String(url));
      if (abs && httpURL(abs) && leavesThroughDesk(t, inDesk, shell)) {
        tell("link", abs);
        return null;
      }
      return nativeOpen.apply(w, arguments);
    };
  } catch (e) { /* the browser's own stays */ }

  function linkOf(e) {
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return null;
    var a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    return a && !a.hasAttribute("download") ? a : null;
  }

  // Links to elsewhere open in a new window rather than replacing the app.
  function onLinkOut(e) {
    if (e.defaultPrevented) return;
    var a = linkOf(e);
    if (!a) return;
    var href = absolute(a.getAttribute("href"));
    if (!href || !linksOut(href, location.origin)) return;
    e.preventDefault();
    w.open(href, "_blank", "noopener");
  }

  // After the app's own handlers: a link whose target leaves the frame
  // goes to the desk.
  function onDeskLink(e) {
    if (e.defaultPrevented) return;
    var a = linkOf(e);
    if (!a) return;
    var href = absolute(a.getAttribute("href"));
    if (!href || !httpURL(href) || !leavesThroughDesk(a.getAttribute("target"), inDesk, shell)) return;
    e.preventDefault();
    tell("link", href);
  }

  // ---- centring narrow apps ------------------------------------------------

  var centred = typeof WeakSet !== "undefined" ? new WeakSet() : null;

  function onlyChild(body) {
    var kids = Array.prototype.filter.call(body.children, function (c) {
      if (/^(SCRIPT|STYLE|LINK|TEMPLATE|NOSCRIPT|DIALOG)$/.test(c.tagName) || inLayer(c)) return false;
      if (c.hidden) return false;
      var s = getComputedStyle(c);
      if (s.display === "none" || s.visibility === "hidden") return false;
      if (s.position === "fixed" || s.position === "absolute") return false;
      return c.getBoundingClientRect().height >= 8;
    });
    return kids.length === 1 ? kids[0] : null;
  }

  function centre() {
    if (!doc.body || !centred || innerWidth < 700) return;
    if (root.getAttribute("data-tessary-align") === "start") return;
    var candidates = [doc.body];
    var child = onlyChild(doc.body);
    if (child) candidates.push(child);
    candidates.forEach(function (el) {
      if (centred.has(el)) return;
      var s = getComputedStyle(el);
      if (s.float !== "none" || s.position !== "static") return;
      if (!/^(block|flex|grid|flow-root)$/.test(s.display)) return;
      var avail = el === doc.body ? root.clientWidth : el.parentElement.clientWidth;
      var r = el.getBoundingClientRect();
      var left = r.left - (el === doc.body ? 0 : el.parentElement.getBoundingClientRect().left);
      if (r.width < avail - 48 && left <= 24) {
        el.style.marginLeft = "auto";
        el.style.marginRight = "auto";
        centred.add(el);
      }
    });
  }

  // ---- the page's log ------------------------------------------------------

  function argsText(args) {
    return Array.prototype.map.call(args, function (a) {
      if (typeof a === "string") return a;
      if (a instanceof Error) return a.stack || a.message;
      var t = asText(a);
      return t === null ? String(a) : t;
    }).join(" ");
  }

  // Sent so that it survives the page's unloading; failures are ignored.
  function sendLog(level, message) {
    try {
      async("log", { level: level, message: message }, { keepalive: true }).catch(function () {});
    } catch (e) {}
  }

  ["log", "warn", "error"].forEach(function (name) {
    var own = console[name];
    if (typeof own !== "function") return;
    var level = name === "log" ? "info" : name;
    console[name] = function () {
      own.apply(console, arguments);
      sendLog(level, argsText(arguments));
    };
  });

  w.addEventListener("error", function (e) {
    var message = ((e.error && e.error.message) || e.message || "error") + " @" + (e.filename || "") + ":" + (e.lineno || 0);
    recError(message);
    try { sync("log", { level: "error", message: message }); } catch (x) {}
  });
  w.addEventListener("unhandledrejection", function (e) {
    var r = e.reason;
    recError(r && r.message ? r.message : String(r));
  });

  function renderLine() {
    var body = doc.body;
    var bg = "";
    var scheme = "light";
    if (body) {
      var s = getComputedStyle(body);
      bg = s.backgroundImage && s.backgroundImage !== "none" ? s.backgroundImage.slice(0, 24) : s.backgroundColor;
    }
    scheme = root.getAttribute("data-corvane-theme") || currentTheme();
    return "nodes=" + doc.getElementsByTagName("*").length + " bodyH=" + (body ? body.scrollHeight : 0) +
      " viewportH=" + innerHeight + " bg=" + bg + " scheme=" + (scheme === "dark" ? "dark" : "light");
  }

  function afterLoad() {
    requestAnimationFrame(function () {
      sendLog("render", renderLine());
      if (mode.probe !== null) {
        var token = String(mode.probe);
        sendLog("probe", "token " + token.slice(0, 8));
        var body = doc.body ? visibleText(doc.body).slice(0, 20000) : "";
        async("probe", { token: token, text: body }).catch(function () {});
      }
    });
  }

  // ---- Python --------------------------------------------------------------

  function pyAnswer(a) {
    if (!a || !a.ok) {
      var err = new Error((a && a.error) || "python call failed");
      if (a && a.traceback) err.traceback = a.traceback;
      throw err;
    }
    return a.result;
  }

  function py(fn, args) {
    var body = { function: String(fn), args: args == null ? {} : args };
    if (team) {
      if (team.python === "shared") {
        return async("rpc", body).then(function (a) {
          var r = a && a.value && typeof a.value === "object" && "ok" in a.value ? a.value : a;
          if (r && typeof r.host_offline === "boolean") setHostOffline(r.host_offline);
          return pyAnswer(r);
        });
      }
      if (team.python === "sandboxed") return pyodideCall(String(fn), body.args);
      return teamRefuse("Python: this app has none");
    }
    return async("py", body).then(pyAnswer);
  }

  var pyodide = null;

  function loadScript(src) {
    return new Promise(function (resolve, reject) {
      var s = doc.createElement("script");
      s.src = src;
      s.onload = resolve;
      s.onerror = reject;
      (doc.head || root).appendChild(s);
    });
  }

  function syncFS(py, populate) {
    return new Promise(function (resolve) { py.FS.syncfs(populate, function () { resolve(); }); });
  }

  function startPyodide() {
    if (pyodide) return pyodide;
    var base = String(team.pyodide || "/pyodide/v0.28.3/full/");
    if (!/\/$/.test(base)) base += "/";
    var files = Array.isArray(team.py) ? team.py.map(String) : ["main.py"];
    pyodide = (typeof w.loadPyodide === "function" ? Promise.resolve() : loadScript(base + "pyodide.js"))
      .then(function () { return w.loadPyodide({ indexURL: base }); })
      .catch(function () {
        pyodide = null;
        throw new Error("could not load Pyodide on this computer (offline the first time?)");
      })
      .then(function (py) {
        py.FS.mkdirTree("/app/data");
        py.FS.mount(py.FS.filesystems.IDBFS, {}, "/app/data");
        var fetchText = function (u) {
          return fetch(u).then(function (r) {
            if (!r.ok) throw new Error("could not fetch " + u);
            return r.text();
          });
        };
        return Promise.all([syncFS(py, true), fetchText("/team-py/ostrel.py")].concat(files.map(function (f) {
          return fetchText("/app/" + encodeURIComponent(id) + "/" + f);
        }))).then(function (got) {
          py.FS.writeFile("/home/pyodide/ostrel.py", got[1]);
          var code = [];
          files.forEach(function (f, i) {
            var path = "/app/" + f;
            py.FS.mkdirTree(path.slice(0, path.lastIndexOf("/")));
            py.FS.writeFile(path, got[i + 2]);
            code.push(got[i + 2]);
          });
          return py.loadPackage("sqlite3")
            .then(function () { return py.loadPackagesFromImports(code.join("\n")); })
            .then(function () {
              py.globals.set("_ostrel_id", id);
              py.runPython("import sys\nsys.path.insert(0, '/app')\nsys.path.insert(0, '/home/pyodide')\n" + PY_DISPATCH);
              return py;
            });
        });
      });
    return pyodide;
  }

  function pyodideCall(fn, args) {
    return startPyodide().then(function (py) {
      var entry = Array.isArray(team.py) && team.py.length ? String(team.py[0]) : "main.py";
      var call = py.globals.get("_ostrel_call");
      var line = call(entry, fn, JSON.stringify(args));
      call.destroy && call.destroy();
      return syncFS(py, false).then(function () { return pyAnswer(JSON.parse(line)); });
    });
  }

  // ---- the AI and its pictures ---------------------------------------------

  function pictureError(which) {
    var t = {
      size: "ostrel.ai: a picture has no size (is the video playing?)",
      read: "ostrel.ai: could not read a picture",
      kind: "ostrel.ai: images must be a File, a data:image URL, an <img>, a <canvas> or a <video>",
    };
    return new Error(t[which]);
  }

  function loadImage(src, revoke) {
    return new Promise(function (resolve, reject) {
      var img = new Image();
      img.onload = function () { if (revoke) URL.revokeObjectURL(src); resolve(img); };
      img.onerror = function () { if (revoke) URL.revokeObjectURL(src); reject(pictureError("read")); };
      img.src = src;
    });
  }

  function isElement(x, tag) {
    return !!x && x.nodeType === 1 && String(x.tagName).toUpperCase() === tag;
  }

  // The picture as something to draw, with its size.
  function drawable(p) {
    if (typeof Blob !== "undefined" && p instanceof Blob) {
      return loadImage(URL.createObjectURL(p), true).then(function (img) {
        return { src: img, w: img.naturalWidth, h: img.naturalHeight };
      });
    }
    if (typeof p === "string" && /^data:image\//i.test(p)) {
      return loadImage(p, false).then(function (img) { return { src: img, w: img.naturalWidth, h: img.naturalHeight }; });
    }
    if (isElement(p, "IMG")) {
      var ready = p.complete ? Promise.resolve() : new Promise(function (resolve, reject) {
        p.addEventListener("load", resolve, { once: true });
        p.addEventListener("error", function () { reject(pictureError("read")); }, { once: true });
      });
      return ready.then(function () { return { src: p, w: p.naturalWidth, h: p.naturalHeight }; });
    }
    if (isElement(p, "CANVAS")) return Promise.resolve({ src: p, w: p.width, h: p.height });
    if (isElement(p, "VIDEO")) return Promise.resolve({ src: p, w: p.videoWidth, h: p.videoHeight });
    return Promise.reject(pictureError("kind"));
  }

  // A JPEG of quality 0.85 on white, its longer side at most 1600 pixels.
  function toJPEG(p) {
    return drawable(p).then(function (d) {
      if (!(d.w > 0) || !(d.h > 0)) throw pictureError("size");
      var size = scaledSize(d.w, d.h, 1600);
      var c = doc.createElement("canvas");
      c.width = size.width;
      c.height = size.height;
      var g = c.getContext("2d");
      g.fillStyle = "#fff";
      g.fillRect(0, 0, c.width, c.height);
      var url;
      try {
        g.drawImage(d.src, 0, 0, c.width, c.height);
        url = c.toDataURL("image/jpeg", 0.85);
      } catch (e) {
        throw pictureError("read");
      }
      return { mime: "image/jpeg", data: url.slice(url.indexOf(",") + 1) };
    });
  }

  function ai(prompt, system, opts) {
    var list = firstImages(opts && opts.images);
    return Promise.all(list.map(toJPEG)).then(function (images) {
      var body = {
        prompt: prompt == null ? "" : String(prompt),
        system: system == null ? null : String(system),
        images: images,
      };
      return async("ai", body).then(function (a) {
        if (!a || !a.ok) throw errorOf(a, "the AI did not answer");
        return a.text;
      });
    });
  }

  // ---- another app's data --------------------------------------------------

  var allowOpen = {};

  function needsAllow(v) {
    return !!v && typeof v === "object" && v.need === "allow";
  }

  function appsRead(appID, keys) {
    if (team) return Promise.resolve(null);
    var target = String(appID == null ? "" : appID);
    var body = { id: target, keys: Array.isArray(keys) ? keys.map(String) : null };
    var ask = function () {
      return async("appsRead", body).then(function (a) { return a && a.ok ? a.value : null; }, function () { return null; });
    };
    return ask().then(function (v) {
      if (!needsAllow(v)) return v;
      if (allowOpen[target]) {
        return allowOpen[target].then(ask).then(function (again) { return needsAllow(again) ? null : again; });
      }
      var question = askAllow(v.url, ask);
      allowOpen[target] = question;
      var done = function () { if (allowOpen[target] === question) delete allowOpen[target]; };
      question.then(done, done);
      return question;
    });
  }

  // Opens the Allow page and asks again every second until the person
  // answered, the window was closed, or two minutes passed.
  function askAllow(url, ask) {
    var win = null;
    try {
      win = nativeOpen.call(w, "http://127.0.0.1:" + port + String(url || ""), "tessary-allow", "width=480,height=320");
    } catch (e) { win = null; }
    var n = 0;
    var again = function () {
      return delay(1000).then(ask).then(function (v) {
        n++;
        if (!needsAllow(v)) return v;
        if (n >= 121) return null;
        if (n >= 2 && (!win || win.closed)) return null;
        return again();
      });
    };
    return again();
  }

  // ---- streams --------------------------------------------------------------

  function streamAsk(body) {
    return async("stream", body).then(function (a) {
      if (!a || !a.ok) throw errorOf(a, "failed");
      return a.value;
    });
  }

  function streamGate(app, body) {
    return streamAsk(body).then(function (v) {
      if (!needsAllow(v)) return v;
      return appsRead(app, ["__tessary_stream_gate__"]).then(function () {
        return streamAsk(body);
      }).then(function (v2) { return needsAllow(v2) ? null : v2; });
    });
  }

  function streamRead(app, name, o) {
    o = o || {};
    var body = {
      op: "read", app: app == null ? "" : String(app), name: String(name == null ? "" : name),
      since: Number(o.since) || 0, limit: Number(o.limit) || 0,
    };
    return streamGate(app, body).then(function (v) {
      if (v === null) return null;
      return v && Array.isArray(v.rows) ? v.rows : [];
    });
  }

  function streamList(app) {
    return streamGate(app, { op: "list", app: app == null ? "" : String(app) }).then(function (v) {
      if (v === null) return null;
      return v || [];
    });
  }

  function streamSubscribe(app, name, fn, o) {
    o = o || {};
    var every = streamEvery(o.every);
    var since = Number(o.since) || 0;
    var limit = Number(o.limit) || 500;
    var stopped = false;
    var timer = null;
    var tick = function () {
      if (stopped) return;
      streamRead(app, name, { since: since, limit: limit }).then(function (rows) {
        limit = 5000;
        if (stopped || !rows || !rows.length) return;
        var last = rows[rows.length - 1];
        if (last && last.t != null) since = last.t;
        fn(rows);
      }).catch(function (e) {
        console.warn("stream " + name + ": " + (e && e.message ? e.message : e));
      }).then(function () {
        if (!stopped) timer = setTimeout(tick, every);
      });
    };
    tick();
    return function () { stopped = true; clearTimeout(timer); };
  }

  // ---- reminders -------------------------------------------------------------

  function remindOp(op, body) {
    return async("remind", { op: op, o: body }).then(
      function (a) { return a && a.ok ? a.value : { ok: false, error: (a && a.error) || "failed" }; },
      function (e) { return { ok: false, error: e.message || "failed" }; },
    );
  }

  function remindSet(o) {
    o = o && typeof o === "object" ? o : {};
    if (preview) return Promise.resolve({ ok: true, id: o.id, next: null, preview: true });
    if (team) return Promise.resolve({ ok: false, unsupported: true, error: "Reminders are not available in team apps yet" });
    return remindOp("set", o).then(function (v) {
      if (!v || !v.needs_allow) return v;
      return askDesk("remind.allow", { title: o.title, daily: o.daily, at: o.at }).then(function (said) {
        if (said && said.ok) return remindOp("set", o);
        return { ok: false, denied: true, error: (said && said.error) || "the person did not allow reminders" };
      }, function (e) {
        return { ok: false, denied: true, error: e.message };
      });
    });
  }

  function remindSimple(op, rid) {
    if (preview || team) return Promise.resolve({ ok: true });
    return remindOp(op, { id: rid });
  }

  function remindList() {
    if (preview) return Promise.resolve({ ok: true, supported: true, items: [], preview: true });
    if (team) return Promise.resolve({ ok: true, supported: false, items: [] });
    return remindOp("list", {});
  }

  // ---- team records ------------------------------------------------------------

  var teamWatch = { list: [], timer: null };

  function teamOp(body) {
    if (!team) return Promise.reject(new Error("not_a_team_app"));
    return async("team", body).then(function (a) {
      if (!a || !a.ok) throw new Error((a && a.error) || "offline");
      return a.value;
    }, function () { throw new Error("offline"); });
  }

  function changedCollections(v) {
    if (Array.isArray(v)) return v.map(String);
    if (v && Array.isArray(v.collections)) return v.collections.map(String);
    if (v && typeof v === "object") return Object.keys(v);
    return [];
  }

  function teamPoll() {
    teamWatch.timer = null;
    if (!teamWatch.list.length) return;
    teamOp({ op: "changes" }).then(function (v) {
      var changed = changedCollections(v);
      teamWatch.list.slice().forEach(function (x) {
        if (changed.indexOf(x.c) >= 0) { try { x.fn(x.c); } catch (e) { console.error(e); } }
      });
    }).catch(function () {}).then(function () {
      if (teamWatch.list.length && !teamWatch.timer) teamWatch.timer = setTimeout(teamPoll, 15000);
    });
  }

  function teamWatchOn(c, fn) {
    if (!team || typeof fn !== "function") return function () {};
    var entry = { c: String(c), fn: fn };
    teamWatch.list.push(entry);
    if (!teamWatch.timer) teamWatch.timer = setTimeout(teamPoll, 15000);
    return function () {
      teamWatch.list = teamWatch.list.filter(function (x) { return x !== entry; });
      if (!teamWatch.list.length && teamWatch.timer) { clearTimeout(teamWatch.timer); teamWatch.timer = null; }
    };
  }

  // ---- the team's host ------------------------------------------------------

  var hostBar = null;

  function setHostOffline(off) {
    if (!off) {
      if (hostBar) { hostBar.remove(); hostBar = null; }
      return;
    }
    if (hostBar || !doc.body) return;
    hostBar = doc.createElement("div");
    hostBar.id = "ostrel-team-host-offline";
    hostBar.setAttribute("role", "alert");
    hostBar.textContent = text(langSet(browserLang()), "host_offline");
    hostBar.style.cssText = "position:fixed;top:0;left:0;right:0;z-index:2147483645;background:#c62828;color:#fff;" +
      "padding:8px 16px;font:14px/1.4 system-ui,sans-serif;text-align:center";
    doc.body.appendChild(hostBar);
  }

  function watchHost() {
    var ask = function () {
      if (doc.visibilityState === "hidden") return;
      async("rpcStatus", {}).then(function (a) {
        var v = value(a, null);
        if (v && v.known) setHostOffline(!v.online);
      }).catch(function () {});
    };
    ask();
    setInterval(ask, 10000);
  }

  // ======================================================================
  // Sheets, the phone, dictation, the services panel, shared rooms,
  // sharing and the recorder fallback.
  // ======================================================================

  function noop() {}

  var SHEET_CSS =
    ":host{all:initial}" +
    ".back{position:fixed;inset:0;background:rgba(15,18,22,.45);display:flex;align-items:center;justify-content:center;" +
    "font:15px/1.45 system-ui,-apple-system,'Segoe UI',sans-serif}" +
    ".card{box-sizing:border-box;width:min(420px,calc(100vw - 32px));max-height:calc(100vh - 32px);overflow:auto;" +
    "background:var(--bg);color:var(--fg);border-radius:14px;padding:20px 22px;box-shadow:0 18px 60px rgba(0,0,0,.35)}" +
    "h2{margin:0 0 8px;font-size:18px;font-weight:650}" +
    ".line{margin:6px 0;color:var(--muted)}" +
    ".heard{min-height:48px;margin:10px 0;padding:10px;border-radius:8px;background:var(--soft);white-space:pre-wrap}" +
    "textarea{box-sizing:border-box;width:100%;min-height:90px;margin:10px 0;padding:8px 10px;border-radius:8px;" +
    "border:1px solid var(--line);background:var(--bg);color:var(--fg);font:inherit;resize:vertical}" +
    ".row{display:flex;flex-wrap:wrap;gap:8px;justify-content:flex-end;margin-top:12px}" +
    "button{font:inherit;padding:7px 14px;border-radius:8px;border:1px solid var(--line);background:var(--soft);" +
    "color:var(--fg);cursor:pointer}" +
    "button.primary{background:#2563eb;border-color:#2563eb;color:#fff}" +
    ".qr{display:flex;flex-direction:column;align-items:center;gap:4px;margin-top:12px;color:var(--muted);font-size:13px}" +
    ".qr img,.qr canvas,.qr svg{width:160px;height:160px}" +
    ".count{font-weight:600;margin:6px 0}";

  // A full-window sheet above everything; Escape acts as its `cancel`.
  function makeSheet(name, cancel) {
    var host = doc.createElement("div");
    host.setAttribute("data-ostrel-sheet", name);
    host.style.cssText = "position:fixed;inset:0;z-index:2147483646;";
    var sr = host.attachShadow ? host.attachShadow({ mode: "open" }) : host;
    var dark = currentTheme() === "dark";
    var style = doc.createElement("style");
    style.textContent = SHEET_CSS;
    sr.appendChild(style);
    var back = doc.createElement("div");
    back.className = "back";
    back.style.cssText = dark
      ? "--bg:#1f242b;--fg:#e8eaed;--muted:#a9b0b8;--soft:#2b3139;--line:#3a414a"
      : "--bg:#fff;--fg:#1b1f24;--muted:#5b636d;--soft:#f1f3f5;--line:#d5d9de";
    var card = doc.createElement("div");
    card.className = "card";
    card.setAttribute("role", "dialog");
    card.setAttribute("aria-modal", "true");
    back.appendChild(card);
    sr.appendChild(back);
    var buttons = null;
    var onKey = function (e) {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      cancel();
    };
    w.addEventListener("keydown", onKey, true);
    (doc.body || root).appendChild(host);
    var s = {
      host: host,
      add: function (tag, cls, t) {
        var el = doc.createElement(tag);
        if (cls) el.className = cls;
        if (t != null) el.textContent = t;
        card.appendChild(el);
        return el;
      },
      button: function (label, fn, primary) {
        if (!buttons) { buttons = doc.createElement("div"); buttons.className = "row"; }
        card.appendChild(buttons);
        var b = doc.createElement("button");
        b.type = "button";
        b.textContent = label;
        if (primary) b.className = "primary";
        b.addEventListener("click", fn);
        buttons.appendChild(b);
        return b;
      },
      close: function () {
        w.removeEventListener("keydown", onKey, true);
        host.remove();
      },
    };
    return s;
  }

  // ---- dictation -------------------------------------------------------------

  // Windows and macOS type what is said into the focused box themselves.
  function systemDictation() {
    var p = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "";
    if (/win/i.test(p)) return "win";
    if (/mac/i.test(p)) return "mac";
    return null;
  }

  function typingSheet(o, sys) {
    return new Promise(function (resolve) {
      var lang = langSet(o.lang || browserLang());
      var over = false;
      var finish = function (r) { if (over) return; over = true; s.close(); resolve(r); };
      var cancel = function () { finish({ ok: false, cancelled: true }); };
      var s = makeSheet("typing", cancel);
      s.add("h2", "", text(lang, "say_it"));
      s.add("p", "line", text(lang, sys === "mac" ? "dictate_mac" : "dictate_win"));
      var box = s.add("textarea");
      box.placeholder = text(lang, "or_type");
      s.button(text(lang, "cancel"), cancel);
      s.button(text(lang, "done"), function () {
        var t = box.value.trim();
        finish(t ? { ok: true, text: t } : { ok: false, cancelled: true });
      }, true);
      setTimeout(function () { box.focus(); }, 0);
    });
  }

  function listeningSheet(o, SR, sys) {
    return new Promise(function (resolve) {
      var lang = langSet(o.lang || browserLang());
      var heard = "";
      var over = false;
      var r;
      var finish = function (res) {
        if (over) return;
        over = true;
        try { r.abort(); } catch (e) {}
        s.close();
        resolve(res);
      };
      var cancel = function () { finish({ ok: false, cancelled: true }); };
      var fail = function (why) {
        if (over) return;
        if (!sys) return finish({ ok: false, error: "speech recognition: " + why });
        over = true;
        try { r.abort(); } catch (e) {}
        s.close();
        resolve(typingSheet(o, sys));
      };
      var s = makeSheet("listening", cancel);
      s.add("h2", "", text(lang, "listening"));
      var line = s.add("div", "heard", "");
      s.button(text(lang, "cancel"), cancel);
      s.button(text(lang, "done"), function () {
        var t = heard.trim();
        finish(t ? { ok: true, text: t } : { ok: false, cancelled: true });
      }, true);
      try {
        r = new SR();
        r.continuous = true;
        r.interimResults = true;
        r.lang = o.lang || navigator.language || "en-US";
        r.onresult = function (e) {
          heard = Array.prototype.map.call(e.results, function (x) { return x[0] ? x[0].transcript : ""; }).join("");
          line.textContent = heard;
        };
        r.onerror = function (e) {
          var why = e && e.error ? e.error : "error";
          if (why === "no-speech" || why === "aborted") return;
          fail(why);
        };
        r.start();
      } catch (e) {
        fail(e && e.message ? e.message : String(e));
      }
    });
  }

  function dictate(o) {
    o = o || {};
    return async("can", { perm: "microphone" }).then(function (a) { return value(a, false) === true; }, function () { return false; })
      .then(function (allowed) {
        if (!allowed) return { ok: false, error: 'plugin.json does not declare the "microphone" permission' };
        var SR = w.SpeechRecognition || w.webkitSpeechRecognition;
        var sys = systemDictation();
        if (o.probe) return { ok: true, available: !!SR || !!sys };
        if (!SR) {
          return sys ? typingSheet(o, sys) : { ok: false, unsupported: true, error: "speech recognition is not available here" };
        }
        return listeningSheet(o, SR, sys);
      });
  }

  // ---- the phone -------------------------------------------------------------

  function probeOp(op) {
    return async(op, { op: "probe" }).then(function (a) { return value(a, null) || { paired: false }; },
      function () { return { paired: false }; });
  }

  // Waits on the phone for an asked request, in a sheet. `onState` gets
  // each answer's value and gives the call's result, or undefined to wait on.
  function phoneSheet(op, rid, sheet) {
    return new Promise(function (resolve) {
      var over = false;
      var probeTimer = null;
      var finish = function (r) {
        if (over) return;
        over = true;
        clearInterval(probeTimer);
        s.close();
        resolve(r);
      };
      var cancelOnPhone = function () { async(op, { op: "cancel", id: rid }).catch(noop); };
      var s = makeSheet(op, function () { cancelOnPhone(); finish(sheet.cancelled()); });
      s.add("h2", "", sheet.title);
      var line = s.add("p", "line", sheet.waiting);
      if (sheet.draw) sheet.draw(s);
      s.button(sheet.cancelLabel, function () { cancelOnPhone(); finish(sheet.cancelled()); });
      if (sheet.doneLabel) s.button(sheet.doneLabel, function () { cancelOnPhone(); finish(sheet.done()); }, true);
      var probe = function () {
        probeOp(op).then(function (v) { if (!over) line.textContent = v && v.open ? sheet.open : sheet.waiting; });
      };
      var wait = function () {
        if (over) return;
        async(op, { op: "wait", id: rid }).then(function (a) {
          if (over) return;
          var v = a && a.ok ? a.value : null;
          if (!v) return finish({ ok: false, error: (a && a.error) || "offline" });
          var r = sheet.onState(v);
          if (r === undefined) return wait();
          finish(r);
        }, function () { setTimeout(wait, 2000); });
      };
      probe();
      probeTimer = setInterval(probe, 5000);
      wait();
    });
  }

  function phonePhoto(o) {
    o = o || {};
    if (o.probe) return probeOp("phonePhoto");
    var body = { op: "ask", title: String(o.title == null ? "" : o.title).slice(0, 120), multiple: !!o.multiple };
    return async("phonePhoto", body).then(function (a) {
      if (!a || !a.ok) return { ok: false, error: (a && a.error) || "offline" };
      if (!a.value || a.value.id == null) return { ok: false, error: "offline" };
      var lang = langSet(o.lang || pageLang());
      return phoneSheet("phonePhoto", a.value.id, {
        title: text(lang, "photo_title"),
        waiting: text(lang, "phone_waiting"),
        open: text(lang, "photo_open"),
        cancelLabel: text(lang, "cancel"),
        cancelled: function () { return { ok: false, cancelled: true }; },
        onState: function (v) {
          if (v.state === "taken") return { ok: true, photos: v.photos || [] };
          if (v.state === "declined") { toast(text(lang, "not_taken")); return { ok: false, declined: true }; }
          if (v.state === "waiting") return undefined;
          return { ok: false, cancelled: true };
        },
      });
    }, function () { return { ok: false, error: "offline" }; });
  }

  function fromPhone(o) {
    o = o || {};
    if (o.probe) return probeOp("fromPhone");
    var kinds = Array.isArray(o.kinds) ? o.kinds.map(String) : o.kinds != null ? [String(o.kinds)] : o.kind != null ? [String(o.kind)] : [];
    var many = !!o.many;
    var body = { op: "ask", kinds: kinds, title: String(o.title == null ? "" : o.title).slice(0, 120), many: many };
    return async("fromPhone", body).then(function (a) {
      if (!a || !a.ok) return { ok: false, error: (a && a.error) || "offline" };
      if (!a.value || a.value.id == null) return { ok: false, error: "offline" };
      var lang = langSet(o.lang || pageLang());
      var items = [];
      var count = null;
      var result = function () { return phoneResult(items); };
      return phoneSheet("fromPhone", a.value.id, {
        title: text(lang, phoneHeading(kinds)),
        waiting: text(lang, "phone_waiting"),
        open: text(lang, "input_open"),
        cancelLabel: text(lang, "cancel"),
        doneLabel: many ? text(lang, "done") : null,
        draw: function (s) { if (many) count = s.add("p", "count", ""); },
        cancelled: function () { return many && items.length ? result() : { ok: false, cancelled: true }; },
        done: result,
        onState: function (v) {
          var got = Array.isArray(v.items) ? v.items : [];
          got.forEach(function (item) {
            items.push(item);
            if (many && typeof o.onItem === "function") { try { o.onItem(item); } catch (e) { console.error(e); } }
          });
          if (count && items.length) count.textContent = text(lang, "received", { n: items.length });
          if (v.state === "declined") { toast(text(lang, "nothing_sent")); return { ok: false, declined: true }; }
          if (v.state === "done" || (!many && items.length)) return result();
          if (v.state === "waiting") return undefined;
          return many && items.length ? result() : { ok: false, cancelled: true };
        },
      });
    }, function () { return { ok: false, error: "offline" }; });
  }

  function fromPhoneListen(fn) {
    var stopped = false;
    var loop = function () {
      if (stopped) return;
      async("fromPhone", { op: "listen", wait: 25 }).then(function (a) {
        if (stopped) return;
        if (!a || !a.ok) {
          console.warn("fromPhoneListen: " + ((a && a.error) || "offline"));
          return;
        }
        var got = a.value && Array.isArray(a.value.items) ? a.value.items : [];
        got.forEach(function (item) { try { fn(item); } catch (e) { console.error(e); } });
        loop();
      }, function () { if (!stopped) setTimeout(loop, 3000); });
    };
    loop();
    return function () {
      if (stopped) return;
      stopped = true;
      async("fromPhone", { op: "unlisten" }).catch(noop);
    };
  }

  // ---- services ----------------------------------------------------------------

  function services(op, extra) {
    if (team) return teamRefuse("services");
    var body = { op: op };
    if (extra) for (var k in extra) body[k] = extra[k];
    return valueOrReject("services", body, "Tessary did not answer");
  }

  var SVC_COLORS = {
    ok: "#16a34a", stale: "#d97706", error: "#dc2626", down: "#dc2626",
    stopped: "#6b7280", undeployed: "#9ca3af", unreached: "#d97706",
  };

  var SVC_CSS =
    ".tessary-svc{font:14px/1.45 system-ui,-apple-system,'Segoe UI',sans-serif}" +
    ".tessary-svc-note{margin:4px 0 8px;color:#6b7280}" +
    ".tessary-svc-failed{margin:4px 0 8px;color:#dc2626}" +
    ".tessary-svc-row{display:grid;grid-template-columns:14px 1fr auto;gap:2px 10px;align-items:center;padding:8px 0;" +
    "border-bottom:1px solid rgba(127,127,127,.2)}" +
    ".tessary-svc-dot{width:10px;height:10px;border-radius:50%}" +
    ".tessary-svc-name{font-weight:600}" +
    ".tessary-svc-line{grid-column:2;color:#6b7280;font-size:13px}" +
    ".tessary-svc-buttons{grid-column:3;grid-row:1/span 2;display:flex;gap:6px}" +
    ".tessary-svc-buttons button{font:inherit;font-size:13px;padding:4px 10px;border-radius:6px;" +
    "border:1px solid rgba(127,127,127,.4);background:transparent;color:inherit;cursor:pointer}" +
    ".tessary-svc-log{grid-column:1/-1;margin:6px 0 0;max-height:240px;overflow:auto;padding:8px;border-radius:6px;" +
    "background:rgba(127,127,127,.12);font:12px/1.4 ui-monospace,monospace;white-space:pre-wrap}";

  function servicesPanel(el, opts) {
    opts = opts || {};
    if (!doc.getElementById("tessary-svc-css")) {
      var css = doc.createElement("style");
      css.id = "tessary-svc-css";
      css.textContent = SVC_CSS;
      (doc.head || root).appendChild(css);
    }
    var lang = langSet(pageLang());
    var logs = {};
    var stopped = false;
    var row = function (svc) {
      var r = doc.createElement("div");
      r.className = "tessary-svc-row";
      r.setAttribute("data-service", String(svc.name || ""));
      var dot = doc.createElement("span");
      dot.className = "tessary-svc-dot";
      dot.style.background = SVC_COLORS[svc.health] || "#9ca3af";
      var name = doc.createElement("span");
      name.className = "tessary-svc-name";
      name.textContent = String(svc.name || "");
      r.append(dot, name);
      var controls = opts.controls !== false && svc.health !== "undeployed" && svc.health !== "unreached";
      if (controls) {
        var buttons = doc.createElement("span");
        buttons.className = "tessary-svc-buttons";
        var act = function (label, action) {
          var b = doc.createElement("button");
          b.type = "button";
          b.textContent = label;
          b.addEventListener("click", function () {
            services("control", { name: svc.name, action: action }).then(refresh, function (e) { alert(e.message); });
          });
          buttons.appendChild(b);
        };
        act(text(lang, svc.running ? "svc_stop" : "svc_start"), svc.running ? "stop" : "start");
        act(text(lang, "svc_restart"), "restart");
        var logButton = doc.createElement("button");
        logButton.type = "button";
        logButton.textContent = text(lang, "svc_log");
        logButton.addEventListener("click", function () {
          if (logs[svc.name] !== undefined) { delete logs[svc.name]; draw(last); return; }
          services("log", { name: svc.name }).then(function (t) {
            logs[svc.name] = Array.isArray(t) ? t.join("\n") : String(t == null ? "" : t);
            draw(last);
          }, function (e) { alert(e.message); });
        });
        buttons.appendChild(logButton);
        r.appendChild(buttons);
      }
      var line = doc.createElement("span");
      line.className = "tessary-svc-line";
      line.textContent = serviceLine(svc, lang);
      r.appendChild(line);
      if (logs[svc.name] !== undefined) {
        var pre = doc.createElement("pre");
        pre.className = "tessary-svc-log";
        pre.textContent = logs[svc.name];
        r.appendChild(pre);
      }
      return r;
    };
    var last = [];
    var draw = function (list) {
      last = Array.isArray(list) ? list : [];
      var box = doc.createElement("div");
      box.className = "tessary-svc";
      var note = function (cls, t) {
        var p = doc.createElement("p");
        p.className = cls;
        p.textContent = t;
        box.appendChild(p);
      };
      if (!last.length) note("tessary-svc-note", text(lang, "svc_none"));
      if (last.some(function (s) { return s.health === "undeployed"; })) note("tessary-svc-note", text(lang, "svc_not_deployed"));
      var failed = last.find(function (s) { return s.last_failed; });
      if (failed) note("tessary-svc-failed", text(lang, "svc_last_failed") + ": " + failed.last_failed);
      last.forEach(function (s) { box.appendChild(row(s)); });
      el.replaceChildren(box);
    };
    var refresh = function () {
      if (stopped) return Promise.resolve();
      return services("list").then(draw, function (e) {
        var p = doc.createElement("p");
        p.className = "tessary-svc-failed";
        p.textContent = e.message;
        el.replaceChildren(p);
      });
    };
    refresh();
    var timer = setInterval(refresh, panelEvery(opts.every));
    return {
      refresh: refresh,
      stop: function () { stopped = true; clearInterval(timer); },
    };
  }

  // ---- shared rooms ----------------------------------------------------------

  var SHARE_DEFAULT = "https://vellumark.com/apps-api";

  function randomID() {
    var out = "";
    var bytes = new Uint8Array(8);
    try { crypto.getRandomValues(bytes); } catch (e) { for (var i = 0; i < 8; i++) bytes[i] = Math.random() * 256; }
    for (var k = 0; k < 8; k++) out += (bytes[k] % 36).toString(36);
    return out;
  }

  function sharedRooms() {
    var base = shareBase(w.OSTREL_SHARE_API, SHARE_DEFAULT);
    var room = roomName(mode.room);
    var addr = roomAddress(base, id, room);
    var me = null;
    try { me = JSON.parse(stored("ostrel:shared:me") || "null"); } catch (e) { me = null; }
    if (!me || typeof me.id !== "string" || !me.id) {
      me = { id: randomID(), name: me && typeof me.name === "string" ? me.name : "" };
      keep("ostrel:shared:me", JSON.stringify(me));
    }
    var call = function (method, url, body, signal) {
      var init = { method: method, signal: signal };
      if (body !== undefined) {
        init.headers = { "content-type": "application/json" };
        init.body = JSON.stringify(body);
      }
      return fetch(url, init).then(function (r) {
        return r.text().then(function (t) {
          var j = null;
          try { j = t ? JSON.parse(t) : null; } catch (e) { j = null; }
          if (r.status < 200 || r.status > 299) throw new Error((j && j.error) || String(r.status));
          return j || {};
        });
      });
    };
    var all = function () { return call("GET", addr).then(function (a) { return a.data || {}; }); };
    var set = function (k, v) {
      return call("PUT", addr + "/" + encodeURIComponent(String(k)), v === undefined ? null : v).then(function (a) { return a.version; });
    };
    var watch = { fns: [], data: null, version: null, running: false, abort: null };
    var poll = function () {
      if (!watch.fns.length) { watch.running = false; return; }
      var ctl = typeof AbortController !== "undefined" ? new AbortController() : null;
      watch.abort = ctl;
      var url = watch.version === null ? addr : addr + "?since=" + encodeURIComponent(watch.version);
      call("GET", url, undefined, ctl ? ctl.signal : undefined).then(function (a) {
        if (!watch.fns.length) return;
        var changed = a.version !== watch.version;
        watch.data = a.data || {};
        watch.version = a.version;
        if (changed) {
          watch.fns.slice().forEach(function (fn) { try { fn(watch.data, watch.version); } catch (e) { console.error(e); } });
        }
        poll();
      }, function () {
        if (!watch.fns.length) { watch.running = false; return; }
        setTimeout(poll, 3000);
      });
    };
    return {
      room: room,
      get me() { return { id: me.id, name: me.name }; },
      setName: function (n) {
        me.name = String(n == null ? "" : n).slice(0, 40);
        keep("ostrel:shared:me", JSON.stringify(me));
        return me.name;
      },
      all: all,
      get: function (k) { return all().then(function (d) { return d[k]; }); },
      set: set,
      setMany: function (obj) { return call("POST", addr, obj || {}).then(function (a) { return a.version; }); },
      remove: function (k) { return set(k, null); },
      watch: function (cb) {
        if (typeof cb !== "function") return noop;
        watch.fns.push(cb);
        if (watch.version !== null) {
          try { cb(watch.data, watch.version); } catch (e) { console.error(e); }
        }
        if (!watch.running) { watch.running = true; poll(); }
        return function () {
          watch.fns = watch.fns.filter(function (f) { return f !== cb; });
          if (!watch.fns.length && watch.abort) { watch.abort.abort(); watch.running = false; watch.version = null; }
        };
      },
      link: function (r) { return roomLink(location.href, r); },
    };
  }

  // ---- sharing ------------------------------------------------------------------

  function appleMobile() {
    return /iPhone|iPad|iPod/.test(navigator.userAgent) || (navigator.platform === "MacIntel" && navigator.maxTouchPoints > 1);
  }

  function sendSheet(title, message, url) {
    var chosen = stored("corvane:lang");
    var lang = langSet(chosen && chosen !== "system" ? chosen : browserLang());
    var s = makeSheet("send", function () { s.close(); });
    s.add("h2", "", text(lang, "send_title"));
    s.add("p", "line", text(lang, "send_line"));
    var box = s.add("textarea");
    box.value = message;
    s.button(text(lang, "copy"), function () {
      var copied = navigator.clipboard && navigator.clipboard.writeText
        ? navigator.clipboard.writeText(box.value) : Promise.reject(new Error("no clipboard"));
      copied.then(function () { toast(text(lang, "copied")); }, function () { box.focus(); box.select(); });
    }, true);
    s.button(text(lang, "email"), function () { nativeOpen.call(w, mailtoLink(title, box.value), "_blank"); });
    s.button(text(lang, "sms"), function () { nativeOpen.call(w, smsLink(box.value, appleMobile()), "_blank"); });
    s.button(text(lang, "whatsapp"), function () { w.open(whatsappLink(box.value), "_blank", "noopener"); });
    s.button(text(lang, "close_button"), function () { s.close(); });
    if (w.kit && typeof w.kit.qr === "function" && httpURL(url)) {
      try {
        var q = w.kit.qr(url, { size: 160 });
        if (q) {
          var wrap = s.add("div", "qr");
          if (typeof q === "string") { var img = doc.createElement("img"); img.src = q; img.alt = ""; q = img; }
          if (q.nodeType) wrap.appendChild(q);
          var cap = doc.createElement("span");
          cap.textContent = text(lang, "scan_open");
          wrap.appendChild(cap);
        }
      } catch (e) { /* no QR code then */ }
    }
    return s;
  }

  function share(o) {
    o = o || {};
    var url = o.url ? String(o.url) : mode.room != null ? roomLink(location.href, mode.room) : location.href;
    var title = o.title != null ? String(o.title) : doc.title;
    var message = shareMessage(o.text, url);
    if (navigator.share) {
      return navigator.share({ title: title, text: o.text == null ? undefined : String(o.text), url: url }).then(
        function () { return "shared"; },
        function (e) {
          if (e && e.name === "AbortError") return "cancelled";
          sendSheet(title, message, url);
          return "shown";
        });
    }
    sendSheet(title, message, url);
    return Promise.resolve("shown");
  }

  // ---- the recorder fallback ----------------------------------------------------

  var WORKLET = "class R extends AudioWorkletProcessor{constructor(){super();this.b=new Float32Array(4096);this.n=0;" +
    "this.port.onmessage=()=>{this.port.postMessage({last:true,s:this.b.slice(0,this.n)});this.n=0;}}" +
    "process(i){var c=i[0];if(c&&c.length){var k=c.length,l=c[0].length;for(var j=0;j<l;j++){var v=0;" +
    "for(var q=0;q<k;q++)v+=c[q][j];this.b[this.n++]=v/k;if(this.n===4096){this.port.postMessage({s:this.b});" +
    "this.b=new Float32Array(4096);this.n=0;}}}return true;}}registerProcessor('tessary-rec',R);";

  function audioOnly(stream) {
    try {
      return stream.getAudioTracks().length > 0 && stream.getVideoTracks().length === 0;
    } catch (e) { return false; }
  }

  function installRecorder() {
    var Native = w.MediaRecorder;
    var AC = w.AudioContext || w.webkitAudioContext;
    if (!Native || !AC || Native.__tessary) return;

    var refused = function (e) { return e && e.name === "NotSupportedError"; };

    class TessaryRecorder extends EventTarget {
      constructor(stream, options) {
        super();
        this.stream = stream;
        this._fallback = null;
        this._native = null;
        try {
          this._native = new Native(stream, options);
        } catch (e) {
          if (!refused(e) || !audioOnly(stream)) throw e;
        }
        if (this._native) this._forward();
        else this._fallback = { state: "inactive" };
      }
    }
    var P = TessaryRecorder.prototype;
    P._fire = function (ev) {
      this.dispatchEvent(ev);
      var h = this["on" + ev.type];
      if (typeof h === "function") h.call(this, ev);
    };
    P._forward = function () {
      var self = this;
      ["dataavailable", "start", "stop", "pause", "resume", "error"].forEach(function (type) {
        self._native.addEventListener(type, function (e) {
          var ev;
          if (type === "dataavailable" && typeof BlobEvent !== "undefined") ev = new BlobEvent("dataavailable", { data: e.data, timecode: e.timecode });
          else { ev = new Event(type); if (e.error) ev.error = e.error; }
          self._fire(ev);
        });
      });
    };
    Object.defineProperty(P, "state", { get: function () { return this._native ? this._native.state : this._fallback.state; } });
    Object.defineProperty(P, "mimeType", { get: function () { return this._native ? this._native.mimeType : "audio/wav"; } });
    ["audioBitsPerSecond", "videoBitsPerSecond"].forEach(function (k) {
      Object.defineProperty(P, k, { get: function () { return this._native ? this._native[k] : 0; } });
    });
    P.start = function (timeslice) {
      if (this._native) {
        try {
          return this._native.start(timeslice);
        } catch (e) {
          if (!refused(e) || !audioOnly(this.stream)) throw e;
          this._native = null;
          this._fallback = { state: "inactive" };
        }
      }
      return this._startFallback();
    };
    P._startFallback = function () {
      var f = this._fallback;
      if (f.state !== "inactive") {
        var err = new Error("The MediaRecorder is already recording");
        err.name = "InvalidStateError";
        throw err;
      }
      var self = this;
      f.state = "recording";
      f.chunks = [];
      f.ctx = new AC();
      f.source = f.ctx.createMediaStreamSource(this.stream);
      var take = function (s) { if (f.state === "recording" && s && s.length) f.chunks.push(new Float32Array(s)); };
      var viaScript = function () {
        var node = f.ctx.createScriptProcessor(4096, 1, 1);
        node.onaudioprocess = function (e) { take(e.inputBuffer.getChannelData(0)); };
        f.source.connect(node);
        node.connect(f.ctx.destination);
        f.node = node;
      };
      f.ready = Promise.resolve(f.ctx.resume && f.ctx.resume()).catch(noop).then(function () {
        if (!f.ctx.audioWorklet || typeof AudioWorkletNode === "undefined") return viaScript();
        var url = URL.createObjectURL(new Blob([WORKLET], { type: "text/javascript" }));
        return f.ctx.audioWorklet.addModule(url).then(function () {
          URL.revokeObjectURL(url);
          var node = new AudioWorkletNode(f.ctx, "tessary-rec");
          node.port.onmessage = function (e) {
            take(e.data.s);
            if (e.data.last && f.lastBatch) f.lastBatch();
          };
          f.source.connect(node);
          f.worklet = node;
        }).catch(viaScript);
      });
      setTimeout(function () { self._fire(new Event("start")); }, 0);
    };
    P.stop = function () {
      if (this._native) return this._native.stop();
      var f = this._fallback;
      if (f.state === "inactive") return;
      var self = this;
      var wasPaused = f.state === "paused";
      f.state = "stopping";
      f.ready.then(function () {
        if (!f.worklet || wasPaused) return;
        return new Promise(function (resolve) {
          var t = setTimeout(resolve, 500);
          f.lastBatch = function () { clearTimeout(t); resolve(); };
          f.state = "recording";
          f.worklet.port.postMessage("flush");
        });
      }).then(function () {
        f.state = "inactive";
        try { f.source.disconnect(); } catch (e) {}
        try { (f.worklet || f.node).disconnect(); } catch (e) {}
        try { f.ctx.close(); } catch (e) {}
        var blob = new Blob([encodeWAV(f.chunks, f.ctx.sampleRate)], { type: "audio/wav" });
        f.chunks = [];
        var ev = typeof BlobEvent !== "undefined" ? new BlobEvent("dataavailable", { data: blob }) : new Event("dataavailable");
        if (!ev.data) ev.data = blob;
        self._fire(ev);
        self._fire(new Event("stop"));
      });
    };
    P.pause = function () {
      if (this._native) return this._native.pause();
      if (this._fallback.state === "recording") { this._fallback.state = "paused"; this._fire(new Event("pause")); }
    };
    P.resume = function () {
      if (this._native) return this._native.resume();
      if (this._fallback.state === "paused") { this._fallback.state = "recording"; this._fire(new Event("resume")); }
    };
    P.requestData = function () { if (this._native) return this._native.requestData(); };
    TessaryRecorder.isTypeSupported = function (t) {
      return t === "audio/wav" || (typeof Native.isTypeSupported === "function" && Native.isTypeSupported(t));
    };
    TessaryRecorder.__tessary = true;
    w.TessaryRecorder = TessaryRecorder;
    w.MediaRecorder = TessaryRecorder;
  }

  // ======================================================================
  // The ostrel object.
  // ======================================================================

  var memory = {};

  var kv = {
    get: function (k) {
      k = String(k);
      if (kept && Object.prototype.hasOwnProperty.call(memory, k)) return memory[k];
      return asText(value(sync("kvGet", { key: k }), null));
    },
    set: function (k, v) {
      var t = v === null || v === undefined ? null : String(v);
      if (kept) {
        memory[String(k)] = t;
        return true;
      }
      return !!sync("kvSet", { key: String(k), value: t }).ok;
    },
    keys: function () {
      var list = value(sync("kvKeys", {}), []);
      if (!Array.isArray(list)) list = [];
      if (kept) {
        Object.keys(memory).forEach(function (k) {
          var i = list.indexOf(k);
          if (memory[k] === null) { if (i >= 0) list.splice(i, 1); } else if (i < 0) list.push(k);
        });
        list.sort();
      }
      return list;
    },
    getJSON: function (k, d) {
      var t = kv.get(k);
      if (t === null) return d;
      try { return JSON.parse(t); } catch (e) { return d; }
    },
    setJSON: function (k, v) { return kv.set(k, JSON.stringify(v)); },
  };

  var files = {
    read: function (p) {
      var a = sync("readFile", { path: String(p) });
      if (!a || !a.ok) throw errorOf(a, "failed");
      return a.value;
    },
    write: function (p, c) {
      var a = sync("writeFile", { path: String(p), content: c == null ? "" : String(c) });
      if (!a || !a.ok) throw errorOf(a, "failed");
      return true;
    },
    list: function () {
      var list = value(sync("listFiles", {}), []);
      return Array.isArray(list) ? list : [];
    },
    save: function (name, content, mime) {
      try {
        var blob = content instanceof Blob ? content : new Blob([content == null ? "" : content], { type: mime || "application/octet-stream" });
        var url = URL.createObjectURL(blob);
        var a = doc.createElement("a");
        a.href = url;
        a.download = name || "file";
        a.style.display = "none";
        (doc.body || root).appendChild(a);
        a.click();
        a.remove();
        setTimeout(function () { URL.revokeObjectURL(url); }, 30000);
        return Promise.resolve({ ok: true, how: "download" });
      } catch (e) {
        return Promise.resolve({ ok: false, error: e && e.message ? e.message : String(e) });
      }
    },
  };

  function appsList() {
    var list = value(sync("listPlugins", {}), []);
    if (!Array.isArray(list)) list = [];
    // Old apps await it; new ones use it at once.
    Object.defineProperty(list, "then", {
      value: function (ok, bad) { return Promise.resolve(list.slice()).then(ok, bad); },
    });
    Object.defineProperty(list, "catch", {
      value: function (bad) { return Promise.resolve(list.slice()).catch(bad); },
    });
    return list;
  }

  function appsOpen(appID) {
    var target = String(appID == null ? "" : appID);
    if (framed) {
      tell("open", target);
      return Promise.resolve(true);
    }
    var origin = "http://" + target + ".localhost" + (port ? ":" + port : "");
    nativeOpen.call(w, origin + "/app/" + encodeURIComponent(target) + "/", "_blank", "noopener");
    return Promise.resolve(true);
  }

  function http(url, opts) {
    opts = opts || {};
    var body = {
      url: String(url == null ? "" : url),
      method: opts.method || "GET",
      headers: opts.headers || {},
      body: opts.body == null ? null : typeof opts.body === "string" ? opts.body : JSON.stringify(opts.body),
    };
    return async("http", body).then(function (a) {
      if (a && typeof a.text === "string" && a.body === undefined) a.body = a.text;
      return a;
    });
  }

  function whole(op, body) { return async(op, body); }

  var ostrel = {
    id: id,
    host: "computer",
    theme: function () { return Promise.resolve(currentTheme()); },
    onTheme: function (fn) { if (typeof fn === "function") themeFns.push(fn); },
    log: function () {
      try { sync("log", { level: "info", message: argsText(arguments) }); } catch (e) {}
    },
    toast: function (msg) { toast(msg); },
    notify: function (title, body) {
      tell("notify", { title: String(title == null ? "" : title), body: String(body == null ? "" : body) });
    },
    kv: kv,
    files: files,
    open: function (url) { return w.open(String(url), "_blank", "noopener"); },
    onBack: noop,
    apps: {
      list: appsList,
      open: appsOpen,
      opened: function () { return Promise.resolve(null); },
      read: appsRead,
    },
    services: {
      status: function () { return services("status"); },
      control: function (name, action) { return services("control", { name: name, action: action }); },
      settings: function () { return services("settings"); },
      setSettings: function (values, sid) { return services("set_settings", { name: sid, values: values }); },
      list: function () { return services("list"); },
      log: function (name) { return services("log", { name: name }); },
      panel: function (el, opts) {
        if (team) return { refresh: function () { return teamRefuse("services"); }, stop: noop };
        return servicesPanel(el, opts);
      },
    },
    stream: {
      read: function (app, name, o) { return team ? teamRefuse("streams") : streamRead(app, name, o); },
      list: function (app) { return team ? teamRefuse("streams") : streamList(app); },
      subscribe: function (app, name, fn, o) {
        if (team) { console.warn("stream " + name + ": Team apps cannot use streams"); return noop; }
        return streamSubscribe(app, name, fn, o);
      },
    },
    http: http,
    hubActions: function () { return team ? teamRefuse("hub actions") : whole("hubActions", {}); },
    hub: function (name, args) {
      if (team) return teamRefuse("hub actions");
      return whole("hub", { name: String(name == null ? "" : name), args: args && typeof args === "object" ? args : {} });
    },
    assets: {
      call: function (op, payload) {
        var body = {};
        if (payload && typeof payload === "object") for (var k in payload) body[k] = payload[k];
        body.op = op;
        return valueOrReject("assets", body);
      },
    },
    aiRoute: function () {
      return async("aiRoute", {}).then(function (a) {
        return a && a.ok ? a.value : { ok: false, error: (a && a.error) || "failed" };
      }, function (e) { return { ok: false, error: e.message }; });
    },
    gallery: {
      list: function () { return team ? teamRefuse("the Gallery") : askDesk("gallery.list", {}, 20000); },
      install: function (gid) { return team ? teamRefuse("the Gallery") : askDesk("gallery.install", { id: gid }, 120000); },
    },
    build: function (prompt) {
      if (team) return teamRefuse("Build");
      return askDesk("build.start", { prompt: String(prompt == null ? "" : prompt).slice(0, 2000) }, 20000);
    },
    remind: {
      set: remindSet,
      cancel: function (rid) { return remindSimple("cancel", rid); },
      skip: function (rid) { return remindSimple("skip", rid); },
      list: remindList,
      onFire: noop,
    },
    dictate: dictate,
    reply: function (data) {
      if (team) return teamRefuse("replies");
      var body = { data: data === undefined ? null : data };
      if (preview) body.look = true;
      return valueOrReject("reply", body);
    },
    replies: function () { return team ? teamRefuse("replies") : valueOrReject("replies", {}); },
    ai: ai,
    team: {
      list: function (c) { return teamOp({ op: "list", collection: c }); },
      put: function (c, tid, v, o) {
        return teamOp({ op: "put", collection: c, id: tid, value: v === undefined ? null : v, version: o && o.version });
      },
      remove: function (c, tid) { return teamOp({ op: "remove", collection: c, id: tid }); },
      me: function () { return teamOp({ op: "me" }); },
      watch: teamWatchOn,
    },
    py: py,
    share: share,
  };

  if (!team) {
    ostrel.phonePhoto = phonePhoto;
    ostrel.fromPhone = fromPhone;
    ostrel.fromPhoneListen = fromPhoneListen;
    ostrel.tv = {
      list: function () {
        return async("tv", { op: "list" }).then(function (a) {
          if (!a || !a.ok) throw errorOf(a, "failed");
          return Array.isArray(a.value) ? a.value : [];
        }, function () { throw new Error("failed"); });
      },
      show: function (tv, msg) {
        return async("tv", { op: "show", tv: tv, msg: msg }).then(function (a) {
          if (!a || !a.ok) return { ok: false, error: (a && a.error) || "failed" };
          return a.value == null ? { ok: true } : a.value;
        }, function (e) { return { ok: false, error: e.message }; });
      },
    };
    ostrel.liveNotify = function (o) {
      if (preview) return Promise.resolve({ on: false, why: "preview" });
      return async("liveNotify", o || {}).then(function (a) {
        if (!a || !a.ok) return { on: false, why: "error", error: (a && a.error) || "failed" };
        return a.value;
      }, function (e) { return { on: false, why: "error", error: e.message }; });
    };
    var rooms = null;
    Object.defineProperty(ostrel, "shared", {
      enumerable: true,
      get: function () { return rooms || (rooms = sharedRooms()); },
    });
  }

  w.ostrel = ostrel;

  // ======================================================================
  // Start.
  // ======================================================================

  function viewOnlyPill() {
    if (!doc.body || doc.getElementById("ostrel-view-only")) return;
    var lang = langSet(browserLang());
    var pill = doc.createElement("div");
    pill.id = "ostrel-view-only";
    pill.setAttribute("role", "status");
    pill.style.cssText = "position:fixed;left:50%;bottom:16px;transform:translateX(-50%);z-index:2147483645;" +
      "display:flex;align-items:center;gap:10px;background:#1f2329;color:#fff;border-radius:999px;" +
      "padding:8px 8px 8px 16px;font:13px/1.3 system-ui,sans-serif;box-shadow:0 6px 20px rgba(0,0,0,.3);max-width:90vw";
    var label = doc.createElement("span");
    label.textContent = text(lang, "view_only");
    var x = doc.createElement("button");
    x.type = "button";
    x.textContent = "×";
    x.setAttribute("aria-label", text(lang, "close"));
    x.style.cssText = "border:0;background:rgba(255,255,255,.15);color:#fff;width:24px;height:24px;border-radius:50%;" +
      "font:16px/24px system-ui,sans-serif;cursor:pointer;padding:0";
    x.addEventListener("click", function () { pill.remove(); });
    pill.append(label, x);
    doc.body.appendChild(pill);
  }

  function whenReady(fn) {
    if (doc.readyState === "loading") doc.addEventListener("DOMContentLoaded", fn, { once: true });
    else fn();
  }

  stepLook();
  applyTheme();
  w.addEventListener("storage", function (ev) { if (ev.key === "desk:theme") applyTheme(); });
  try {
    matchMedia("(prefers-color-scheme: dark)").addEventListener("change", applyTheme);
  } catch (e) { /* an old browser: the theme is read at start only */ }

  w.addEventListener("message", onDeskMessage);
  capturing.forEach(function (t) { w.addEventListener(t, onCapture, true); });
  w.addEventListener("click", onLinkOut);
  w.addEventListener("click", onDeskLink);
  w.addEventListener("scroll", placeMarks, true);
  w.addEventListener("resize", function () { placeMarks(); centre(); });

  if (preview && mode.style) {
    var css = base64urlText(mode.style);
    if (css) setTryStyle(tryStyleOK(css));
  }

  installRecorder();

  whenReady(function () {
    setTimeout(centre, 120);
    if (view) viewOnlyPill();
    if (team && team.shared) watchHost();
  });
  if (doc.readyState === "complete") {
    afterLoad();
  } else {
    w.addEventListener("load", function () {
      centre();
      setTimeout(centre, 800);
      afterLoad();
    }, { once: true });
  }
})(typeof window !== "undefined" ? window : globalThis);
