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

