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

