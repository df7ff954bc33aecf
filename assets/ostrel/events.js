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
        if (msg.page !== undefined && msg.page !== asks.page) return;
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

