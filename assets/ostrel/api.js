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
      skip: function (rid, key) { return remindSimple("skip", rid, key); },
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

