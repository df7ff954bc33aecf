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

