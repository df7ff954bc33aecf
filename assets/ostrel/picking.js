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

