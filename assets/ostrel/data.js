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
      var question = askAllow(v.url, target, ask);
      allowOpen[target] = question;
      var done = function () { if (allowOpen[target] === question) delete allowOpen[target]; };
      question.then(done, done);
      return question;
    });
  }

  // Opens the Allow page and asks again every second until the person
  // answered, the window was closed, or two minutes passed. One window per
  // target: a question about another app opened meanwhile does not take
  // this one's place.
  function askAllow(url, target, ask) {
    var win = null;
    try {
      win = nativeOpen.call(w, "http://127.0.0.1:" + port + String(url || ""), "tessary-allow-" + target,
        "width=480,height=320");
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

  // `key`: the app's own words for one press; a skip sent again with the
  // same key after its answer was lost skips no second day.
  function remindSimple(op, rid, key) {
    if (preview || team) return Promise.resolve({ ok: true });
    var o = { id: rid };
    if (typeof key === "string" && key) o.key = key;
    return remindOp(op, o);
  }

  function remindList() {
    if (preview) return Promise.resolve({ ok: true, supported: true, items: [], preview: true });
    if (team) return Promise.resolve({ ok: true, supported: false, items: [] });
    return remindOp("list", {});
  }

