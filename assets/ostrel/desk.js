  // ---- talking with the desk -------------------------------------------

  function tell(kind, data) {
    if (!framed) return;
    try { w.parent.postMessage({ ostrel: kind, plugin: id, data: data }, "*"); } catch (e) {}
  }
  // An answer to a request of the desk, to the origin that asked.
  function answerDesk(origin, kind, data) {
    try { w.parent.postMessage({ ostrel: kind, plugin: id, data: data }, origin); } catch (e) {}
  }

  // Numbers start at 1 on every page, so each question also names this
  // page: an answer to the page before a reload is not taken as this one's.
  var asks = { next: 1, open: {}, page: pageMark() };
  function pageMark() {
    var n = new Uint32Array(2);
    try { crypto.getRandomValues(n); } catch (e) { n[0] = Math.random() * 4294967296; n[1] = Date.now(); }
    return n[0].toString(36) + n[1].toString(36);
  }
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
      tell("ask", { rid: rid, kind: kind, data: data || {}, page: asks.page });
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

