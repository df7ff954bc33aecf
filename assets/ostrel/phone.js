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
      // After a wait with no answer the computer may have given that wait
      // the phone's answer: the next ones ask for it again.
      var again = false;
      var wait = function () {
        if (over) return;
        var body = { op: "wait", id: rid };
        if (again) body.again = true;
        if (sheet.has) body.from = sheet.has();
        async(op, body).then(function (a) {
          if (over) return;
          var v = a && a.ok ? a.value : null;
          if (!v) return finish({ ok: false, error: (a && a.error) || "offline" });
          var r = sheet.onState(v);
          if (r === undefined) return wait();
          finish(r);
        }, function () {
          again = true;
          setTimeout(wait, 2000);
        });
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
        // The items it has, so that what a lost answer held comes again.
        has: function () { return items.length; },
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
    // This listen to the computer: what it hands over stays lent to it until
    // a later listen lists its id among those got, so an answer lost on the
    // way comes again, and one that comes twice is taken once.
    var page = randomID();
    var got = [];
    var loop = function () {
      if (stopped) return;
      async("fromPhone", { op: "listen", wait: 25, page: page, got: got.slice() }).then(function (a) {
        if (stopped) return;
        if (!a || !a.ok) {
          console.warn("fromPhoneListen: " + ((a && a.error) || "offline"));
          return;
        }
        var items = a.value && Array.isArray(a.value.items) ? a.value.items : [];
        var ids = a.value && Array.isArray(a.value.ids) ? a.value.ids : [];
        var fresh = [];
        items.forEach(function (item, i) {
          var id = typeof ids[i] === "string" ? ids[i] : "";
          if (id && got.indexOf(id) >= 0) return;
          if (id && fresh.indexOf(id) < 0) fresh.push(id);
          try { fn(item); } catch (e) { console.error(e); }
        });
        fresh.forEach(function (id) { got.push(id); });
        while (got.length > 100) got.shift();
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

