// The framing page: shows the desk in a frame, keeps the window usable while
// the service is stopped, and is the desk's only way to the window's
// operations (by window messages, answered to the desk frame only).
"use strict";
(() => {
  const TEXTS = {
    en: {
      start: "Start", apps_starting: "Starting…", apps_stopped: "Not running.",
      tray_open: "Open Vellumark Tessary", tray_quit: "Quit Vellumark Tessary",
      tray_hint: "Vellumark Tessary keeps running in the system tray, so your phone and browser stay connected. To quit, right-click its icon by the clock and choose Quit Vellumark Tessary.",
      tray_quit_now: "Quit now", tray_ok: "OK", win_min: "Minimize", win_max: "Maximize or restore", win_close: "Close",
      close_all_ask: "Quit Vellumark Tessary? Its other windows ({n}) close too, and your phone and browser lose the connection until you open it again.",
      close_all_cancel: "Cancel", close_all_quit: "Quit Tessary",
      apps_off: "Tessary's page is switched off on this computer (Settings → Apps in the browser: port 0).",
      apps_turn_on: "Turn it on",
    },
    zh: {
      start: "启动", apps_starting: "正在启动…", apps_stopped: "未运行。",
      tray_open: "打开 Vellumark Tessary", tray_quit: "退出 Vellumark Tessary",
      tray_hint: "Vellumark Tessary 会在系统托盘中继续运行，让你的手机和浏览器保持连接。要退出，请右键单击时钟旁的图标，然后选择“退出 Vellumark Tessary”。",
      tray_quit_now: "立即退出", tray_ok: "好", win_min: "最小化", win_max: "最大化或还原", win_close: "关闭",
      close_all_ask: "退出 Vellumark Tessary？它的其他窗口（{n}）也会关闭，你的手机和浏览器将断开连接，直到你再次打开它。",
      close_all_cancel: "取消", close_all_quit: "退出 Tessary",
      apps_off: "Tessary 的页面在这台电脑上已关闭（浏览器中的“设置 → 应用”：端口 0）。",
      apps_turn_on: "开启",
    },
    "zh-Hant": {
      start: "啟動", apps_starting: "正在啟動…", apps_stopped: "未執行。",
      tray_open: "開啟 Vellumark Tessary", tray_quit: "結束 Vellumark Tessary",
      tray_hint: "Vellumark Tessary 會在系統匣中繼續執行，讓你的手機和瀏覽器保持連線。要結束，請在時鐘旁的圖示上按右鍵，然後選擇「結束 Vellumark Tessary」。",
      tray_quit_now: "立即結束", tray_ok: "好", win_min: "最小化", win_max: "最大化或還原", win_close: "關閉",
      close_all_ask: "結束 Vellumark Tessary？它的其他視窗（{n}）也會關閉，你的手機和瀏覽器將中斷連線，直到你再次開啟它。",
      close_all_cancel: "取消", close_all_quit: "結束 Tessary",
      apps_off: "Tessary 的頁面在這台電腦上已關閉（瀏覽器中的「設定 → 應用程式」：連接埠 0）。",
      apps_turn_on: "開啟",
    },
    es: {
      start: "Iniciar", apps_starting: "Iniciando…", apps_stopped: "No está en marcha.",
      tray_open: "Abrir Vellumark Tessary", tray_quit: "Salir de Vellumark Tessary",
      tray_hint: "Vellumark Tessary sigue en marcha en la bandeja del sistema, para que tu teléfono y tu navegador sigan conectados. Para salir, haz clic derecho en su icono junto al reloj y elige Salir de Vellumark Tessary.",
      tray_quit_now: "Salir ahora", tray_ok: "Aceptar", win_min: "Minimizar", win_max: "Maximizar o restaurar", win_close: "Cerrar",
      close_all_ask: "¿Salir de Vellumark Tessary? Sus otras ventanas ({n}) también se cierran, y tu teléfono y tu navegador pierden la conexión hasta que lo abras de nuevo.",
      close_all_cancel: "Cancelar", close_all_quit: "Salir de Tessary",
      apps_off: "La página de Tessary está desactivada en este equipo (Ajustes → Apps en el navegador: puerto 0).",
      apps_turn_on: "Activarla",
    },
    pt: {
      start: "Iniciar", apps_starting: "Iniciando…", apps_stopped: "Não está em execução.",
      tray_open: "Abrir o Vellumark Tessary", tray_quit: "Sair do Vellumark Tessary",
      tray_hint: "O Vellumark Tessary continua em execução na bandeja do sistema, para que seu celular e seu navegador continuem conectados. Para sair, clique com o botão direito no ícone perto do relógio e escolha Sair do Vellumark Tessary.",
      tray_quit_now: "Sair agora", tray_ok: "OK", win_min: "Minimizar", win_max: "Maximizar ou restaurar", win_close: "Fechar",
      close_all_ask: "Sair do Vellumark Tessary? As outras janelas ({n}) também fecham, e seu celular e seu navegador perdem a conexão até você abri-lo de novo.",
      close_all_cancel: "Cancelar", close_all_quit: "Sair do Tessary",
      apps_off: "A página do Tessary está desativada neste computador (Configurações → Apps no navegador: porta 0).",
      apps_turn_on: "Ativar",
    },
  };
  const PASSED = new Set([
    "Status", "Start", "Stop", "Pairing", "GetCorvane", "Rotate", "GetConfig", "SetConfig", "Logs", "KeepAwake",
    "Paths", "OpenURL", "CheckUpdate", "ApplyUpdate", "Agents", "SignIn", "SignInState", "SignInCode",
    "CancelSignIn", "Install", "InstallState", "CancelInstall", "SyncApps", "Python", "SetUpPython", "PickFolder",
    "CheckWorkspace", "DriveStatus", "DriveOn", "DriveSyncNow", "DriveOff", "DriveRemove", "CaptureScreen",
    "OpenLocal",
  ]);
  const HASH = /^#[A-Za-z0-9_./:%=-]*$/;
  const DEVICES = new Set(["camera", "microphone", "location"]);
  const APP_ID = /^[a-z0-9_-]+$/;

  const store = {
    get(k) { try { return localStorage.getItem(k); } catch { return null; } },
    set(k, v) { try { localStorage.setItem(k, v); } catch { /* defaults apply */ } },
    remove(k) { try { localStorage.removeItem(k); } catch { /* defaults apply */ } },
  };

  function pickLang() {
    const chosen = store.get("hub:lang");
    if (chosen && TEXTS[chosen]) return chosen;
    const first = String((navigator.languages && navigator.languages[0]) || navigator.language || "").toLowerCase();
    if (first.startsWith("zh")) return /tw|hk|mo|hant/.test(first) ? "zh-Hant" : "zh";
    if (first.startsWith("es")) return "es";
    if (first.startsWith("pt")) return "pt";
    return "en";
  }
  const lang = pickLang();
  const T = TEXTS[lang];
  document.documentElement.lang = lang;

  function applyTheme() {
    const theme = store.get("hub:theme");
    const root = document.documentElement.classList;
    root.remove("light", "dark");
    if (theme === "light" || theme === "dark") root.add(theme);
  }
  applyTheme();

  const $ = (id) => document.getElementById(id);
  const frame = $("desk");
  const panel = $("panel");
  for (const el of document.querySelectorAll("[data-t]")) el.textContent = T[el.dataset.t];
  for (const el of document.querySelectorAll("[data-t-title]")) el.title = el.ariaLabel = T[el.dataset.tTitle];

  const state = { status: null, desk: "", frameKind: "", deskButtons: true, remoteHost: "", winTimer: 0 };
  const deskOrigin = () => { try { return new URL(state.desk).origin; } catch { return ""; } };

  function withShellQuery(addr) {
    const cut = addr.indexOf("#");
    const base = cut < 0 ? addr : addr.slice(0, cut);
    const hash = cut < 0 ? "" : addr.slice(cut);
    const q = new URLSearchParams();
    q.set("shell", "1");
    q.set("lang", lang);
    q.set("langchoice", store.get("hub:lang") || "");
    q.set("theme", store.get("hub:theme") || "auto");
    if (state.frameKind) q.set("frame", state.frameKind);
    return base + (base.includes("?") ? "&" : "?") + q.toString() + hash;
  }

  function send(msg) {
    const origin = deskOrigin();
    if (!origin || !frame.contentWindow) return;
    frame.contentWindow.postMessage({ ns: "desk-shell", ...msg }, origin);
  }

  function updateBar() {
    const show = !!state.frameKind && (frame.hidden || !state.deskButtons);
    $("bar").hidden = !show;
    document.body.classList.toggle("with-bar", show);
  }

  async function sendWinState() {
    if (state.frameKind !== "custom") return;
    const max = !!(await toolkit.isMaximised());
    document.documentElement.classList.toggle("maximised", max);
    send({ type: "winstate", max });
  }

  // The window's toolkit does not say which frame asks for a device: the
  // window learns here which app frames of the desk may ask for which, on
  // their origins (the desk's port).
  function tellFrames(list) {
    let port = "";
    try { port = new URL(state.desk).port; } catch { /* no desk */ }
    const frames = (Array.isArray(list) ? list : [])
      .filter((f) => f && typeof f.app === "string" && APP_ID.test(f.app) && Array.isArray(f.devices))
      .map((f) => ({
        origin: "http://" + f.app + ".localhost" + (port ? ":" + port : ""),
        devices: f.devices.filter((d) => DEVICES.has(d)),
      }));
    toolkit.frames(frames);
  }

  function showPanel(text, running, logs) {
    frame.hidden = true;
    frame.removeAttribute("src");
    state.desk = "";
    tellFrames([]);
    panel.hidden = false;
    $("panel-text").textContent = text;
    $("start").hidden = running;
    $("turn-on").hidden = !running;
    const box = $("logs");
    box.textContent = logs.join("\n");
    box.hidden = logs.length === 0;
    updateBar();
  }

  async function refresh() {
    let st;
    try {
      st = await toolkit.call("Status");
    } catch {
      return;  // as it was until the next refresh
    }
    state.status = st || {};
    const running = !!state.status.running;
    const addr = typeof state.status.desk_url === "string" ? state.status.desk_url : "";
    if (running && addr) {
      const shown = withShellQuery(addr);
      if (shown !== state.desk) {
        state.desk = shown;
        let remote = "";
        try { const u = new URL(addr); if (u.searchParams.has("remote")) remote = u.host; } catch { /* local */ }
        state.remoteHost = remote;
        state.deskButtons = remote ? store.get("hub:frames:" + remote) === "1" : true;
        tellFrames([]);
        frame.src = shown;
        frame.hidden = false;
      }
      panel.hidden = true;
      updateBar();
      return;
    }
    let text = T.apps_stopped;
    if (running) text = T.apps_off;
    else if (state.status.error) text = String(state.status.error);
    let logs = [];
    if (!running) {
      try {
        const all = await toolkit.call("Logs");
        if (Array.isArray(all)) logs = all.slice(-12).map(String);
        else if (typeof all === "string" && all) logs = all.split("\n").filter(Boolean).slice(-12);
      } catch { /* no lines */ }
    }
    showPanel(text, running, logs);
  }

  frame.addEventListener("load", () => {
    if (!state.desk) return;
    sendWinState();
    clearTimeout(state.winTimer);
    // A desk that sends no "win" draws no window buttons: show the bar, or a
    // frameless window could be neither moved nor closed.
    const host = state.remoteHost;
    const desk = state.desk;
    state.winTimer = setTimeout(() => {
      if (state.remoteHost !== host || state.desk !== desk) return;
      if (host) store.set("hub:frames:" + host, "0");
      state.deskButtons = false;
      updateBar();
    }, 1500);
  });

  function panelAnswer(answer) {
    if (answer) $("panel-text").textContent = String(answer);
  }
  $("start").addEventListener("click", async () => {
    $("panel-text").textContent = T.apps_starting;
    let answer = "";
    try { answer = await toolkit.call("Start"); } catch (e) { answer = (e && e.message) || String(e); }
    if (answer) panelAnswer(answer);
    else refresh();
  });
  $("turn-on").addEventListener("click", async () => {
    try {
      const cfg = await toolkit.call("GetConfig");
      const answer = await toolkit.call("SetConfig", [{ ...(cfg || {}), desk_port: 8898 }]);
      if (answer) { panelAnswer(answer); return; }
    } catch (e) { panelAnswer((e && e.message) || e); return; }
    refresh();
  });

  const closeWindow = () => toolkit.call("CloseWindow").catch(() => {});
  $("bar-min").addEventListener("click", () => toolkit.minimise());
  $("bar-max").addEventListener("click", () => toolkit.toggleMaximise());
  $("bar-close").addEventListener("click", closeWindow);
  $("bar").addEventListener("mousedown", (e) => {
    if (e.button === 0 && !e.target.closest("button") && e.detail === 1) toolkit.startDrag();
  });
  $("bar").addEventListener("dblclick", (e) => { if (!e.target.closest("button")) toolkit.toggleMaximise(); });

  async function onDesk(d) {
    switch (d.type) {
      case "open":
        if (typeof d.url === "string" && /^https?:\/\//.test(d.url)) toolkit.call("OpenURL", [d.url]).catch(() => {});
        break;
      case "pick-folder": {
        let dir = "";
        try { dir = (await toolkit.call("PickFolder")) || ""; } catch { /* none */ }
        send({ type: "picked", rid: d.rid, dir: String(dir) });
        break;
      }
      case "call": {
        const fn = String(d.fn);
        if (!PASSED.has(fn)) {
          send({ type: "ret", rid: d.rid, ok: false, error: "not available: " + fn });
          break;
        }
        try {
          const value = await toolkit.call(fn, Array.isArray(d.args) ? d.args : []);
          send({ type: "ret", rid: d.rid, ok: true, value });
        } catch (e) {
          send({ type: "ret", rid: d.rid, ok: false, error: String((e && e.message) || e) });
        }
        break;
      }
      case "lang":
        store.set("hub:lang", String(d.lang));
        location.reload();
        break;
      case "win":
        if (!state.frameKind) break;
        clearTimeout(state.winTimer);
        if (state.remoteHost) store.set("hub:frames:" + state.remoteHost, "1");
        state.deskButtons = true;
        updateBar();
        if (d.act === "drag") toolkit.startDrag();
        else if (d.act === "max") toolkit.toggleMaximise();
        else if (d.act === "min") toolkit.minimise();
        else if (d.act === "close") closeWindow();
        else if (d.act === "state") sendWinState();
        break;
      case "frames":
        tellFrames(d.frames);
        break;
      case "title":
        if (typeof d.text === "string") toolkit.call("SetTitle", [Array.from(d.text).slice(0, 80).join("")]).catch(() => {});
        break;
      case "look":
        if (d.theme === "light" || d.theme === "dark") store.set("hub:theme", d.theme);
        else store.remove("hub:theme");
        applyTheme();
        break;
    }
  }

  window.addEventListener("message", (e) => {
    const d = e.data;
    if (!state.status || !state.desk || !d || typeof d !== "object" || d.ns !== "desk-shell") return;
    if (e.source !== frame.contentWindow || e.origin !== deskOrigin()) return;
    onDesk(d);
  });

  // The close questions. One box, so one question's keys at a time: a
  // question asked again (a second close) takes the place of the first.
  let dialogKeys = null;
  function dialog(text, a, b, escapable) {
    const box = $("dialog");
    $("dialog-text").textContent = text;
    const [ba, bb] = [$("dialog-a"), $("dialog-b")];
    ba.textContent = a.label;
    bb.textContent = b.label;
    if (dialogKeys) document.removeEventListener("keydown", dialogKeys);
    const done = (fn) => () => {
      box.hidden = true;
      document.removeEventListener("keydown", onKey);
      if (dialogKeys === onKey) dialogKeys = null;
      fn();
    };
    ba.onclick = done(a.run);
    bb.onclick = done(b.run);
    const onKey = (e) => {
      if (e.key === "Escape" && escapable) done(() => {})();
      else if (e.key === "Escape") e.preventDefault();
    };
    dialogKeys = onKey;
    document.addEventListener("keydown", onKey);
    box.hidden = false;
    bb.focus();
  }
  const quit = () => toolkit.call("QuitApp").catch(() => {});
  const hide = () => toolkit.call("HideWindow").catch(() => {});

  toolkit.on("log", (line) => send({ type: "event", name: "log", data: line }));
  toolkit.on("status", async () => { await refresh(); send({ type: "event", name: "status" }); });
  toolkit.on("show-hash", (hash) => { if (typeof hash === "string" && HASH.test(hash)) send({ type: "go", hash }); });
  toolkit.on("close-all-ask", (n) => {
    dialog(T.close_all_ask.replace("{n}", String(n)), { label: T.close_all_cancel, run: () => {} },
           { label: T.close_all_quit, run: quit }, true);
  });
  toolkit.on("close-to-tray", () => {
    toolkit.call("CloseAck").catch(() => {});
    if (store.get("hub:tray-hint") === "1") { hide(); return; }
    const answered = (fn) => () => { store.set("hub:tray-hint", "1"); fn(); };
    dialog(T.tray_hint, { label: T.tray_quit_now, run: answered(quit) }, { label: T.tray_ok, run: answered(hide) }, false);
  });

  // A dropped file is never opened by the web view itself.
  for (const kind of ["dragover", "drop"]) {
    window.addEventListener(kind, (e) => {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "none";
    });
  }

  let resizeTimer = 0;
  window.addEventListener("resize", () => { clearTimeout(resizeTimer); resizeTimer = setTimeout(sendWinState, 120); });

  (async () => {
    toolkit.call("SetTrayLabels", [T.tray_open, T.tray_quit, "Vellumark Tessary"]).catch(() => {});
    try {
      const kind = await toolkit.call("Frame");
      state.frameKind = kind === "custom" || kind === "mac" ? kind : "";
    } catch { state.frameKind = ""; }
    if (state.frameKind) document.documentElement.classList.add("frame-" + state.frameKind);
    updateBar();
    sendWinState();
    await refresh();
    setInterval(refresh, 3000);
  })();
})();
