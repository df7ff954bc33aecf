// The Library tab: the library as a tree that follows the browser tab, its
// right-click menus, and the chat whose proposed batch the person applies
// and can undo.
"use strict";

var tree = null;
var nodes = [];
var chatOpen = false;
var chat = store.get("chat", []);
if (!Array.isArray(chat)) chat = [];
var plan = null;
var batch = null;
var draft = "";
var chatStatus = "";
var root = document.getElementById("root");

function expanded(key, dflt) {
  var open = store.get("open", {});
  if (open && typeof open === "object" && typeof open[key] === "boolean") return open[key];
  return dflt;
}

function setExpanded(key, value) {
  var open = store.get("open", {});
  if (!open || typeof open !== "object" || Array.isArray(open)) open = {};
  open[key] = value;
  store.set("open", open);
}

// Every reading of the tree goes through here; only the newest one asked
// is drawn, so an older answer that comes late (a reading from before a
// change) never draws the tree back as it was.
var treeAsked = 0;

function loadTree() {
  var mine = ++treeAsked;
  return getJ("/library/_tree").then(
    function (t) {
      if (mine !== treeAsked || !t || typeof t !== "object") return;
      tree = t;
      draw();
    },
    function () {
      // The tree stays as it was ("Loading…" before the first one).
    },
  );
}

// The route whose address is the longest prefix of the tab's.
function bestRoute() {
  var tab = normU(tabUrl);
  var best = "";
  if (!tab) return best;
  (tree.sources || []).forEach(function (s) {
    (s.routes || []).forEach(function (r) {
      var n = normU(r.url);
      if (n && tab.indexOf(n) === 0 && n.length > best.length) best = n;
    });
  });
  return best;
}

function lastSegments(dir) {
  return String(dir || "").split("/").filter(Boolean).slice(-2).join("/");
}

// Runs of consecutive pages with the same section.
function groupsOf(pages) {
  var groups = [];
  (pages || []).forEach(function (p) {
    var g = groups[groups.length - 1];
    if (!g || g.section !== (p.section || "")) {
      g = { section: p.section || "", pages: [] };
      groups.push(g);
    }
    g.pages.push(p);
  });
  return groups;
}

function node(item) {
  nodes.push(item);
  return nodes.length - 1;
}

function branch(item, label, small, open, inner) {
  item.open = open;
  var n = node(item);
  return (
    '<li class="node' + (open ? " open" : "") + '"><div class="row" data-n="' + n + '">' +
    '<span class="caret">' + (open ? "▾" : "▸") + "</span>" + label +
    (small ? " <small>" + small + "</small>" : "") + "</div>" +
    (open ? '<ul class="kids">' + inner + "</ul>" : "") + "</li>"
  );
}

function leaf(item, label, small, title, here) {
  var n = node(item);
  return (
    '<li class="leaf' + (here ? " here" : "") + '"><div class="row" data-n="' + n + '"' +
    (title ? ' title="' + e(title) + '"' : "") + ">" + label + (small ? " <small>" + small + "</small>" : "") +
    "</div></li>"
  );
}

function treeHTML() {
  nodes = [];
  var out = "";
  var tab = libraryPage(tabUrl);
  if (tree.sources) {
    var best = bestRoute();
    var inner = "";
    tree.sources.forEach(function (s) {
      (s.routes || []).forEach(function (r) {
        inner += leaf({ kind: "route", url: r.url, source: s }, e(String(r.url).replace(/^https?:\/\//, "")),
          e(lastSegments(r.dir)), (r.dir || "") + " · " + (s.workspace || ""), best !== "" && normU(r.url) === best);
      });
    });
    if (!tree.sources.length) inner = leaf({ kind: "addsite" }, "＋ Add a website…");
    out += branch({ kind: "sources", key: "sources" }, "🛠 Websites you can change", "",
      expanded("sources", true), inner);
  }
  if (tree.sites && tree.sites.length) {
    var sites = "";
    tree.sites.forEach(function (s) {
      sites += leaf({ kind: "site", url: s.url, title: s.title }, e(s.title), "", s.url, false);
    });
    out += branch({ kind: "sites", key: "sites" }, "🌐 Sites", "", expanded("sites", true), sites);
  }
  (tree.collections || []).forEach(function (c) {
    var key = "c:" + c.name;
    var groups = "";
    var open = expanded(key, true);
    if (open) {
      groupsOf(c.pages).forEach(function (g) {
        var gkey = key + ":" + g.section;
        var holdsTab = !!tab && tab.c === c.name && g.pages.some(function (p) { return p.path === tab.path; });
        var pages = "";
        var gopen = expanded(gkey, holdsTab);
        if (gopen) {
          g.pages.forEach(function (p) {
            var here = !!tab && tab.c === c.name && tab.path === p.path;
            pages += leaf({ kind: "page", c: c, page: p }, e(p.title || p.path),
              p.read_only ? '<span class="ro">read-only</span>' : "", p.path, here);
          });
        }
        groups += branch({ kind: "section", key: gkey, c: c, section: g.section },
          g.section ? e(g.section) : '<span class="dim">(no section)</span>', String(g.pages.length), gopen, pages);
      });
    }
    out += branch({ kind: "collection", key: key, c: c }, "🗂 " + e(c.title || c.name), "", open, groups);
  });
  return '<ul class="tree">' + out + "</ul>";
}

function draw() {
  if (!tree) return;
  if (!root.querySelector(".ptree")) {
    root.innerHTML =
      '<div class="phead"><b>📚 Library</b><span class="grow"></span>' +
      '<button type="button" class="icon" id="chatbtn" title="Change the library by talking">💬</button>' +
      '<button type="button" class="icon" id="reload" title="Reload">⟳</button></div>' +
      '<div id="chat"></div><div class="ptree"></div>' +
      '<p class="hint">Click to read in the tab · right-click to change</p>';
    root.querySelector("#chatbtn").onclick = function () {
      chatOpen = !chatOpen;
      drawChat();
      if (chatOpen) focusChat();
    };
    root.querySelector("#reload").onclick = loadTree;
    var place = root.querySelector(".ptree");
    place.addEventListener("click", function (ev) {
      var row = ev.target.closest(".row");
      if (row) clicked(nodes[Number(row.dataset.n)]);
    });
    place.addEventListener("contextmenu", function (ev) {
      var row = ev.target.closest(".row");
      if (!row) return;
      ev.preventDefault();
      menu(nodes[Number(row.dataset.n)], ev.clientX, ev.clientY);
    });
    drawChat();
  }
  root.querySelector(".ptree").innerHTML = treeHTML();
}

function clicked(item) {
  if (!item) return;
  if (item.key) {
    setExpanded(item.key, !item.open);
    draw();
    return;
  }
  if (item.kind === "addsite") addWebsite();
  else if (item.kind === "route" || item.kind === "site") openUrl(item.url, "new");
  else if (item.kind === "page") openUrl(pageUrl(item.c.name, item.page.path));
}

// One change to the library, then the tree again; a refusal in an alert.
// The same change made again after its answer never came goes under the
// same id, so the hub answers what the first did with it.
function applyOne(op, then) {
  return keyedMake(["batch", op], function (id) { return askBatch({ ops: [op], id: id }); }).then(function (a) {
    if (a.lost !== undefined) {
      alert("No answer came from Tessary (" + a.lost + "), so it may have been done: doing it again does it at most once.");
      return loadTree();
    }
    if (!a.ok) {
      alert(a.error || "not applied");
      return;
    }
    if (then) then();
    return loadTree();
  });
}

function slug(title) {
  var s = String(title).toLowerCase().replace(/[^a-z0-9]+/g, "_").replace(/^_+|_+$/g, "");
  return s || "page";
}

function newPage(c, title, section) {
  var folder = "";
  var first = (c.pages || []).find(function (p) { return (p.section || "") === section && !p.read_only; });
  if (first && first.path.indexOf("/") >= 0) folder = first.path.slice(0, first.path.lastIndexOf("/") + 1);
  var path = folder + slug(title) + ".md";
  return applyOne({ op: "new_page", collection: c.name, path: path, title: title, section: section }, function () {
    openUrl(pageUrl(c.name, path));
  });
}

function addWebsite() {
  var url = /^https?:/.test(tabUrl) ? tabUrl : "";
  store.set("addsite", { url: url, at: Date.now() });
  up({ desk: "switch", app: "build" });
}

function modifyPage(c, p) {
  postJ("/library/_target", { collection: c.name, path: p.path }).catch(function () {}).then(function () {
    var tab = libraryPage(tabUrl);
    if (!tab || tab.c !== c.name || tab.path !== p.path) openUrl(pageUrl(c.name, p.path));
    up({ desk: "switch", app: "build" });
  });
}

function copyText(text) {
  function fallback() {
    var t = document.createElement("textarea");
    t.value = text;
    document.body.appendChild(t);
    t.select();
    try {
      document.execCommand("copy");
    } catch (x) {
      // Nothing more to try.
    }
    t.remove();
  }
  if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).catch(fallback);
  else fallback();
}

function menuItems(item) {
  var c = item.c;
  switch (item.kind) {
    case "page": {
      var p = item.page;
      var items = [
        ["Modify…", function () { modifyPage(c, p); }],
        ["Open in a new tab", function () { openUrl(pageUrl(c.name, p.path), "new"); }],
      ];
      var toSection = ["Move to section…", function () {
        ask("Section", p.section || "", function (v) {
          applyOne({ op: "set_section", collection: c.name, path: p.path, section: v });
        });
      }];
      if (!p.read_only) {
        items.push(["Rename…", function () {
          ask("New title", "", function (v) {
            applyOne({ op: "retitle", collection: c.name, path: p.path, title: v });
          });
        }]);
        items.push(toSection);
        items.push(["Move to trash", function () { applyOne({ op: "trash", collection: c.name, path: p.path }); }]);
      } else {
        items.push(toSection);
      }
      items.push(["Copy link", function () { copyText(pageUrl(c.name, p.path)); }]);
      return items;
    }
    case "section":
      return [
        ["New page here…", function () { ask("Title of the new page", "", function (v) { newPage(c, v, item.section); }); }],
        ["Rename section…", function () {
          ask("Section name", item.section, function (v) {
            applyOne({ op: "rename_section", collection: c.name, section: item.section, name: v });
          });
        }],
      ];
    case "collection":
      return [
        ["Open", function () { openUrl(LIB + "/library/" + encodeURIComponent(c.name) + "/", "new"); }],
        ["New page…", function () { ask("Title of the new page", "", function (v) { newPage(c, v, ""); }); }],
      ];
    case "site":
      return [
        ["Open", function () { openUrl(item.url, "new"); }],
        ["Remove from the Library", function () { applyOne({ op: "remove_site", url: item.url }); }],
      ];
    case "route":
      return [
        ["Modify…", function () {
          openUrl(item.url, "new");
          up({ desk: "switch", app: "build" });
        }],
        ["Open", function () { openUrl(item.url, "new"); }],
        ["Remove from websites", function () {
          if (!confirm("Stop treating " + item.url + " as a website you change here? Its source and the live site stay as they are.")) return;
          asked(postJ("/library/_site_remove", { url: item.url })).then(function (a) {
            if (!a.ok) alert(a.error || "not removed");
            return loadTree();
          });
        }],
      ];
    case "sources":
    case "addsite":
      return [
        ["Add a website…", addWebsite],
        ["Read the declarations again", function () {
          asked(getJ("/library/_sites?fresh=1")).then(loadTree);
        }],
      ];
    case "sites":
      return [
        ["Add a site…", function () {
          ask("Title, then the address (title | http://…)", "", function (v) {
            var bar = v.indexOf("|");
            var title = bar < 0 ? v : v.slice(0, bar);
            var url = bar < 0 ? "" : v.slice(bar + 1);
            applyOne({ op: "add_site", title: title.trim(), url: url.trim() });
          });
        }],
      ];
  }
  return [];
}

var popup = null;
var popAt = { x: 8, y: 8 };

function closePopup() {
  if (popup) popup.remove();
  popup = null;
}

// Keeps a pop-up at least 4 px inside the window.
function place(el, x, y) {
  el.style.left = "0px";
  el.style.top = "0px";
  document.body.appendChild(el);
  var box = el.getBoundingClientRect();
  var w = Math.ceil(box.width);
  var h = Math.ceil(box.height);
  x = Math.floor(Math.max(4, Math.min(x, window.innerWidth - w - 4)));
  y = Math.floor(Math.max(4, Math.min(y, window.innerHeight - h - 4)));
  el.style.left = x + "px";
  el.style.top = y + "px";
  popup = el;
}

function menu(item, x, y) {
  if (!item) return;
  closePopup();
  popAt = { x: x, y: y };
  var items = menuItems(item).concat([["Change by talking…", function () {
    chatOpen = true;
    drawChat();
    focusChat();
  }]]);
  var el = document.createElement("div");
  el.className = "pmenu";
  el.setAttribute("role", "menu");
  items.forEach(function (it) {
    var b = document.createElement("button");
    b.type = "button";
    b.textContent = it[0];
    b.onclick = function () {
      closePopup();
      it[1]();
    };
    el.appendChild(b);
  });
  place(el, x, y);
}

// A small form that asks for one text; `then` gets it trimmed, when not empty.
function ask(label, value, then) {
  closePopup();
  var el = document.createElement("form");
  el.className = "pask";
  el.innerHTML = "<label>" + e(label) + '<input type="text"></label><button type="submit">OK</button>';
  var input = el.querySelector("input");
  input.value = value || "";
  el.onsubmit = function (ev) {
    ev.preventDefault();
    var v = input.value.trim();
    closePopup();
    if (v) then(v);
  };
  place(el, popAt.x, popAt.y);
  input.focus();
  input.select();
}

document.addEventListener("mousedown", function (ev) {
  if (popup && !popup.contains(ev.target)) closePopup();
});
document.addEventListener("keydown", function (ev) {
  if (ev.key === "Escape") closePopup();
});

// The chat.

function focusChat() {
  var t = root.querySelector("#chat textarea");
  if (t) t.focus();
}

function say(role, text) {
  chat.push({ role: role, text: String(text) });
}

function keepChat() {
  chat = chat.slice(-30);
  store.set("chat", chat);
}

function drawChat() {
  var place = root.querySelector("#chat");
  if (!place) return;
  // Drawn again while the person types (an answer came): the text area
  // drawn anew keeps the cursor, so what is typed next lands in it.
  var typing = document.activeElement;
  var keep = typing && typing.tagName === "TEXTAREA" && place.contains(typing)
    ? { from: typing.selectionStart, to: typing.selectionEnd } : null;
  if (!chatOpen) {
    place.innerHTML = "";
    return;
  }
  var out = '<div class="chat"><div class="msgs">';
  if (!chat.length) {
    out +=
      '<p class="hint">Say in your own words how the library should change; nothing changes until you apply ' +
      "what the AI proposes. For example:</p><ul class=\"hint\">" +
      "<li>Move my meeting notes into a new section called Meetings</li>" +
      "<li>Trash the old version of the onboarding page</li>" +
      "<li>Add our team wiki at http://localhost:8080 to the sites</li></ul>";
  }
  chat.forEach(function (m) {
    out += '<div class="msg ' + (m.role === "you" ? "you" : "agent") + '">' + e(m.text) + "</div>";
  });
  out += "</div>";
  if (plan) {
    var ready = plan.ops.length > 0 && plan.ops.every(function (o) { return !o.problem; });
    out += '<div class="plan"><h4>Proposed</h4><ol>';
    plan.ops.forEach(function (o) {
      out += "<li" + (o.problem ? ' class="bad"' : "") + ">" + e(o.say) +
        (o.problem ? " <small>(" + e(o.problem) + ")</small>" : "") + "</li>";
    });
    out += '</ol><button type="button" id="apply"' + (ready && !acting.apply ? "" : " disabled") + ">Apply</button> " +
      '<a href="#" id="discard">Discard</a></div>';
  }
  if (batch) out += acting.undo ? '<p class="done">Undoing…</p>' : '<p class="done">Done · <a href="#" id="undo">Undo</a></p>';
  out += '<textarea rows="2" placeholder="Change the library…"></textarea>' +
    '<div class="actions"><button type="button" id="send">Send</button> <a href="#" id="clear">Clear</a> ' +
    '<span class="status">' + e(chatStatus) + "</span></div></div>";
  place.innerHTML = out;
  var text = place.querySelector("textarea");
  text.value = draft;
  text.oninput = function () { draft = text.value; };
  if (keep) {
    text.focus();
    text.setSelectionRange(keep.from, keep.to);
  }
  text.onkeydown = function (ev) {
    if (ev.key === "Enter" && !ev.shiftKey && !ev.isComposing) {
      ev.preventDefault();
      send();
    }
  };
  place.querySelector("#send").onclick = send;
  place.querySelector("#clear").onclick = function (ev) {
    ev.preventDefault();
    chat = [];
    plan = null;
    batch = null;
    chatStatus = "";
    clearedAt = planAsked;
    store.set("chat", chat);
    drawChat();
  };
  var apply = place.querySelector("#apply");
  if (apply) apply.onclick = applyPlan;
  var discard = place.querySelector("#discard");
  if (discard) discard.onclick = function (ev) {
    ev.preventDefault();
    plan = null;
    drawChat();
  };
  var undo = place.querySelector("#undo");
  if (undo) undo.onclick = function (ev) {
    ev.preventDefault();
    undoBatch();
  };
  var msgs = place.querySelector(".msgs");
  msgs.scrollTop = msgs.scrollHeight;
}

// The newest request for a plan, and the newest sent before the chat was
// cleared: an answer to an older request is still said, but its changes
// are never the plan that Apply applies (the person asked again since).
var planAsked = 0;
var clearedAt = 0;

function send() {
  var text = draft.trim();
  if (!text) return;
  var mine = ++planAsked;
  var history = chat.slice(-7).map(function (m) { return { role: m.role, text: m.text }; });
  say("you", text);
  draft = "";
  plan = null;
  batch = null;
  chatStatus = "Thinking…";
  keepChat();
  drawChat();
  asked(postJ("/library/_plan", { request: text, history: history })).then(function (a) {
    if (mine <= clearedAt) return;
    var newest = mine === planAsked;
    if (newest) chatStatus = "";
    if (!a.ok) {
      say("agent", a.error || "the hub did not answer");
    } else {
      var ops = Array.isArray(a.ops) ? a.ops : [];
      say("agent", a.reply || (ops.length ? "Here is what I would change:" : "Nothing to change."));
      if (ops.length && newest) plan = { request: text, ops: ops };
    }
    keepChat();
    drawChat();
  });
}

function applyPlan() {
  if (!plan) return;
  var b = root.querySelector("#apply");
  if (b) b.disabled = true;
  // The batch's id: sent again, after an answer lost on the way, it is
  // answered with what the hub did with it, never applied twice.
  if (!plan.id) plan.id = freshKey();
  var body = { ops: plan.ops.map(function (o) { return o.op; }), request: plan.request, from: "chat", id: plan.id };
  once("apply", function () { return applied(body); });
}


// The batch's answer, asked for again a few times when it is lost on the
// way; {lost: error} when none came.
function askBatch(body) {
  var waits = [250, 1000, 2000];
  function attempt(i) {
    return postJ("/library/_apply", body).catch(function (err) {
      if (i >= waits.length) return { lost: String((err && err.message) || err) };
      return new Promise(function (resolve) { setTimeout(resolve, waits[i]); }).then(function () { return attempt(i + 1); });
    });
  }
  return attempt(0);
}

function applied(body) {
  return askBatch(body).then(function (a) {
    if (a.lost !== undefined) {
      // Whether it was applied is not known: the plan stays, and Apply asks
      // again under the same id; drawn once the act has ended.
      chatStatus = "No answer from the hub (" + a.lost + "); Apply asks it again";
      setTimeout(drawChat);
      return;
    }
    chatStatus = "";
    plan = null;
    if (!a.ok) {
      say("agent", "Not applied: " + (a.error || ""));
    } else {
      batch = a.commits && typeof a.commits === "object" ? a.commits : {};
      say("agent", "Applied.");
    }
    keepChat();
    drawChat();
    if (a.ok) loadTree();
  });
}

function undoBatch() {
  var undone = batch || {};
  if (once("undo", function () { return undoEach(undone); })) drawChat();
}

// Each collection's commit in turn, stopping at the first refusal.
// An undo whose answer was lost keeps the batch's collections not known to
// be undone, so Undo asks again under the same keys.
function undoEach(undone) {
  var todo = Object.keys(undone).filter(function (c) { return undone[c]; });
  var i = 0;
  var allDone = true;
  var left = null;
  function next() {
    if (i >= todo.length) return Promise.resolve();
    var c = todo[i++];
    return keyedMake(["undo", c, undone[c]], function (k) {
      return postJ("/library/_undo_batch", { collection: c, commit: undone[c], key: k });
    }).then(function (a) {
      if (a.lost !== undefined) {
        left = {};
        todo.slice(i - 1).forEach(function (name) { left[name] = undone[name]; });
        a = { ok: false, error: a.lost };
      }
      if (!a.ok) {
        allDone = false;
        alert(a.error || "not undone");
        return;
      }
      return next();
    });
  }
  return next().then(function () {
    batch = left;
    if (allDone) {
      say("agent", "Undone.");
      keepChat();
    }
    // Drawn once the act has ended, so a kept Undo can be pressed.
    setTimeout(drawChat);
    loadTree();
  });
}

onTab.push(draw);
loadTree();
