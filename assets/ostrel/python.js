  // ---- Python --------------------------------------------------------------

  function pyAnswer(a) {
    if (!a || !a.ok) {
      var err = new Error((a && a.error) || "python call failed");
      if (a && a.traceback) err.traceback = a.traceback;
      throw err;
    }
    return a.result;
  }

  function py(fn, args) {
    var body = { function: String(fn), args: args == null ? {} : args };
    if (team) {
      if (team.python === "shared") {
        return async("rpc", body).then(function (a) {
          var r = a && a.value && typeof a.value === "object" && "ok" in a.value ? a.value : a;
          if (r && typeof r.host_offline === "boolean") setHostOffline(r.host_offline);
          return pyAnswer(r);
        });
      }
      if (team.python === "sandboxed") return pyodideCall(String(fn), body.args);
      return teamRefuse("Python: this app has none");
    }
    return async("py", body).then(pyAnswer);
  }

  var pyodide = null;

  function loadScript(src) {
    return new Promise(function (resolve, reject) {
      var s = doc.createElement("script");
      s.src = src;
      s.onload = resolve;
      s.onerror = reject;
      (doc.head || root).appendChild(s);
    });
  }

  function syncFS(py, populate) {
    return new Promise(function (resolve) { py.FS.syncfs(populate, function () { resolve(); }); });
  }

  function startPyodide() {
    if (pyodide) return pyodide;
    var base = String(team.pyodide || "/pyodide/v0.28.3/full/");
    if (!/\/$/.test(base)) base += "/";
    var files = Array.isArray(team.py) ? team.py.map(String) : ["main.py"];
    pyodide = (typeof w.loadPyodide === "function" ? Promise.resolve() : loadScript(base + "pyodide.js"))
      .then(function () { return w.loadPyodide({ indexURL: base }); })
      .catch(function () {
        pyodide = null;
        throw new Error("could not load Pyodide on this computer (offline the first time?)");
      })
      .then(function (py) {
        py.FS.mkdirTree("/app/data");
        py.FS.mount(py.FS.filesystems.IDBFS, {}, "/app/data");
        var fetchText = function (u) {
          return fetch(u).then(function (r) {
            if (!r.ok) throw new Error("could not fetch " + u);
            return r.text();
          });
        };
        return Promise.all([syncFS(py, true), fetchText("/team-py/ostrel.py")].concat(files.map(function (f) {
          return fetchText("/app/" + encodeURIComponent(id) + "/" + f);
        }))).then(function (got) {
          py.FS.writeFile("/home/pyodide/ostrel.py", got[1]);
          var code = [];
          files.forEach(function (f, i) {
            var path = "/app/" + f;
            py.FS.mkdirTree(path.slice(0, path.lastIndexOf("/")));
            py.FS.writeFile(path, got[i + 2]);
            code.push(got[i + 2]);
          });
          // The Pyodide files here may carry no package wheels: an app on the
          // standard library alone still runs without them.
          var quiet = function () {};
          return Promise.resolve(py.loadPackage("sqlite3", { messageCallback: quiet, errorCallback: quiet }))
            .catch(quiet)
            .then(function () {
              return py.loadPackagesFromImports(code.join("\n"), { messageCallback: quiet, errorCallback: quiet });
            })
            .catch(quiet)
            .then(function () {
              py.globals.set("_ostrel_id", id);
              py.runPython("import sys\nsys.path.insert(0, '/app')\nsys.path.insert(0, '/home/pyodide')\n" + PY_DISPATCH);
              return py;
            });
        });
      });
    return pyodide;
  }

  function pyodideCall(fn, args) {
    return startPyodide().then(function (py) {
      var entry = Array.isArray(team.py) && team.py.length ? String(team.py[0]) : "main.py";
      var call = py.globals.get("_ostrel_call");
      var line = call(entry, fn, JSON.stringify(args));
      call.destroy && call.destroy();
      var answer = JSON.parse(line);
      if (answer && answer.stdout) {
        async("log", { level: "info", message: ("[py] " + answer.stdout).slice(0, 1800) }).catch(function () {});
      }
      return syncFS(py, false).then(function () { return pyAnswer(answer); });
    });
  }

