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

