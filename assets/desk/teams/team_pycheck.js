// The share sheet's sandbox check, in a worker of its own: loads an app's
// Python in Pyodide with the page-side ostrel module, exactly as a member's
// page would, and says whether it imports. The sheet gives up after 180 s.
/* global importScripts, loadPyodide */
self.onmessage = async (e) => {
  const { base, files, shim, entry } = e.data;
  try {
    importScripts(base + "pyodide.js");
    const py = await loadPyodide({ indexURL: base });
    py.FS.mkdirTree("/app");
    for (const [path, text] of Object.entries(files)) {
      const at = path.lastIndexOf("/");
      if (at > 0) py.FS.mkdirTree("/app/" + path.slice(0, at));
      py.FS.writeFile("/app/" + path, text);
    }
    py.FS.mkdirTree("/home/pyodide");
    py.FS.writeFile("/home/pyodide/ostrel.py", shim || "");
    // Wheels this Pyodide does not carry are missed by the import below.
    for (const text of Object.values(files)) {
      try {
        await py.loadPackagesFromImports(text);
      } catch {
        /* the import names what is missing */
      }
    }
    const module = entry.replace(/\.py$/, "").split("/").join(".");
    py.runPython("import sys, importlib\nsys.path.insert(0, '/app')\nsys.path.insert(0, '/home/pyodide')\n" +
      "importlib.import_module(" + JSON.stringify(module) + ")\n");
    self.postMessage({ ok: true });
  } catch (err) {
    self.postMessage({ ok: false, error: String((err && err.message) || err) });
  }
};
