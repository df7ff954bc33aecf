// The Build tab: the agent changes what the browser tab shows. A page of a
// declared website is changed in its source, reviewed, previewed, published
// and undone; a library page is rewritten in place; another web page can be
// declared as a website. Every drawing that waits for the hub stops when a
// newer one started meanwhile, so the newest tab address wins.
"use strict";

var last = null;
var seq = 0;
var watching = null;
var found = null;
var drafts = {};
var root = document.getElementById("root");
var HEADING = '<h3 class="ptitle">🛠 Build</h3>';

function $(sel) {
  return root.querySelector(sel);
}

// Replaces the view; the text typed under `key` is put back, with the
// cursor when it was in the text area.
function show(html, key) {
  var active = document.activeElement;
  var keep = null;
  if (active && active.id === "instr" && root.contains(active)) {
    keep = { from: active.selectionStart, to: active.selectionEnd };
  }
  root.innerHTML = html;
  var text = $("#instr");
  if (!text || !key) return;
  text.value = drafts[key] || "";
  text.oninput = function () {
    drafts[key] = text.value;
  };
  if (keep) {
    text.focus();
    try {
      text.setSelectionRange(keep.from, keep.to);
    } catch (x) {
      // A text area that cannot take the range keeps the cursor at its end.
    }
  }
}

function setText(sel, text) {
  var el = $(sel);
  if (el) el.textContent = text == null ? "" : String(text);
}

function kb(bytes) {
  return (Number(bytes || 0) / 1024).toFixed(1);
}

// At most 90 characters of an instruction, on one line.
function firstWords(text) {
  var chars = Array.from(String(text || "").replace(/\s+/g, " ").trim());
  return chars.length > 90 ? chars.slice(0, 89).join("") + "…" : chars.join("");
}

function pathOf(address) {
  try {
    return new URL(address).pathname;
  } catch (x) {
    return "";
  }
}

// What a drawing says when the hub gave no answer: it draws again after
// 2.5 s, so a followed change is followed on once the hub answers.
function noAnswer(a) {
  if (watching) clearTimeout(watching);
  watching = setTimeout(draw, 2500);
  return '<p class="note err">No answer from Tessary (' + e(a.error) + "); asking again…</p>";
}

function isWeb(address) {
  return /^https?:/i.test(address || "");
}

function draw() {
  var n = ++seq;
  if (watching) clearTimeout(watching);
  watching = null;
  var add = store.get("addsite", null);
  if (add && typeof add === "object") {
    var age = Date.now() - Number(add.at);
    if (age >= 0 && age < 10 * 60 * 1000) return addForm(n, add.url || tabUrl);
  }
  if (isWeb(tabUrl) && !libraryPage(tabUrl)) {
    return asked(getJ("/library/_site?url=" + encodeURIComponent(tabUrl))).then(function (a) {
      if (n !== seq) return;
      // Not an answer that the page is no website: said as what it is.
      if (a.unanswered) return show(HEADING + noAnswer(a));
      if (a.ok && a.match) return siteView(n, a);
      return notSiteView(n, a);
    });
  }
  var inTab = libraryPage(tabUrl);
  var target;
  if (inTab) target = Promise.resolve({ collection: inTab.c, path: inTab.path });
  else if (isWeb(tabUrl)) target = Promise.resolve(null);
  else {
    target = asked(getJ("/library/_target")).then(function (a) {
      return a && a.target && a.target.collection ? a.target : null;
    });
  }
  return target.then(function (t) {
    if (n !== seq) return;
    if (!t) {
      show(HEADING + '<p class="note">Open a page of one of your websites, or a Library page, in this tab: ' +
        "Build works on the page in front.</p>");
      return;
    }
    return pageView(n, t.collection, t.path || "");
  });
}

// A library page, rewritten by the agent.
function pageView(n, c, path) {
  var address = "/library/" + encodeURIComponent(c) + "/_page?path=" + encodeURIComponent(path);
  return asked(getJ(address)).then(function (a) {
    if (n !== seq) return;
    if (!a.ok) {
      show(HEADING + '<p class="note err">' + e(a.error) + "</p>");
      return;
    }
    var page = a.page || {};
    var pagePath = page.path || path;
    var key = "page:" + c + "/" + pagePath;
    var html = HEADING + '<div class="target"><div class="lbl">Working on</div><b>' + e(page.title) + "</b> · " +
      e(a.collection_title) + '<div class="links"><a href="#" id="inTab">Show it in the tab</a> · ' +
      '<a href="#" id="back">Back to the Library</a></div></div>';
    if (page.read_only) {
      html += '<p class="note">This page is shown read-only: it lives in its own folder. Change it there.</p>';
    } else if (a.agents === "read") {
      html += '<p class="note">Agents may only read this collection.</p>';
    } else {
      html += '<label class="lbl" for="instr">What should change?</label>' +
        '<textarea id="instr" rows="5" placeholder="e.g. Chrome approved extension 0.6.4 today; move it out of Waiting."></textarea>' +
        '<div class="actions"><button type="button" id="update">Update with ' + e(a.agent_label || "AI") + "</button> " +
        '<span class="status" id="status"></span></div>';
      if (last && last.c === c && last.path === pagePath) {
        html += last.unchanged
          ? '<div class="result">The agent left the page as it was.</div>'
          : '<div class="result">Updated · ' + kb(last.before) + " KB → " + kb(last.after) + ' KB · <a href="#" id="undo">Undo</a></div>';
      }
    }
    var history = Array.isArray(a.history) ? a.history : [];
    if (history.length) {
      html += '<h4>Recent changes</h4><ul class="hist">';
      history.forEach(function (h) {
        html += "<li>" + e(h.when) + " · " + e(h.by) + '<div class="dim">' + e(h.why) + "</div></li>";
      });
      html += "</ul>";
    }
    show(html, key);
    $("#inTab").onclick = function (ev) {
      ev.preventDefault();
      openUrl(a.url);
    };
    $("#back").onclick = function (ev) {
      ev.preventDefault();
      up({ desk: "switch", app: "library" });
    };
    var button = $("#update");
    if (button) button.onclick = function () {
      var instruction = $("#instr").value.trim();
      if (!instruction) return;
      button.disabled = true;
      setText("#status", "The agent is working on it…");
      keyedMake(["edit", c, pagePath, instruction], function (k) {
        return postJ("/library/" + encodeURIComponent(c) + "/_edit", { path: pagePath, instruction: instruction, key: k });
      })
        .then(function (r) {
          if (r.lost !== undefined) r = { ok: false, error: r.lost };
          if (!r.ok) {
            if (n !== seq) return;
            button.disabled = false;
            setText("#status", r.error);
            return;
          }
          last = { c: c, path: pagePath, commit: r.commit, before: r.before, after: r.after, unchanged: !!r.unchanged };
          drafts[key] = "";
          draw();
        });
    };
    var undo = $("#undo");
    if (undo) undo.onclick = function (ev) {
      ev.preventDefault();
      var commit = last.commit;
      once("undo", function () {
        return keyedMake(["undo", c, pagePath, commit], function (k) {
          return postJ("/library/" + encodeURIComponent(c) + "/_undo", { path: pagePath, commit: commit, key: k });
        })
          .then(function (r) {
            if (r.lost !== undefined) r = { ok: false, error: r.lost };
            if (!r.ok) {
              alert(r.error || "not undone");
              return;
            }
            if (last && last.commit === commit) last = null;
            draw();
          });
      });
    };
  });
}

// A page of a declared website.
function siteView(n, a) {
  var key = "site:" + normU(tabUrl);
  var m = a.match;
  var html = HEADING + '<div class="target"><div class="lbl">Working on</div><b>' + e(bare(tabUrl)) + "</b>" +
    '<div class="dim">' + e(m.title) + " · source " + e(m.dir) + " · " + e(m.workspace) + "</div></div>";
  if (!m.agent_ready) {
    show(html + '<p class="note">Website changes run through Desk, which is off on this hub.</p>');
    return;
  }
  html += '<label class="lbl" for="instr">What should change?</label>' +
    '<textarea id="instr" rows="5" placeholder="e.g. Rename the first pane to Platform and add a button to the Platform page."></textarea>' +
    '<div class="actions"><button type="button" id="change">Change with the agent</button> ' +
    '<span class="status" id="status"></span></div>' +
    '<p class="note">The agent edits and commits the source; nothing goes live until you press Publish.</p>';
  var id = store.get(key, null);
  var follow = id ? asked(getJ("/library/_site_run?id=" + encodeURIComponent(id))) : Promise.resolve(null);
  return follow.then(function (r) {
    if (n !== seq) return;
    // A change the hub no longer knows is forgotten; one it gave no answer
    // about stays followed.
    var unanswered = !!(r && r.unanswered);
    if (unanswered) html += noAnswer(r);
    if (r && (!r.ok || !r.change)) {
      if (!unanswered) store.del(key);
      r = null;
    }
    if (r) html += followed(r);
    var others = (Array.isArray(a.runs) ? a.runs : []).filter(function (x) {
      return r ? x.id !== r.change.id : !(unanswered && x.id === id);
    });
    if (others.length) {
      html += "<h4>Earlier changes on " + e(m.title) + '</h4><ul class="hist">';
      others.forEach(function (x, i) {
        html += '<li><a href="#" data-run="' + i + '">' + e(firstWords(x.instruction)) + '</a> <span class="dim">' +
          e(pathOf(x.url)) + " · " + e(when(x.at)) + (x.published ? " · published" : "") +
          (x.undone_by ? " · undone" : "") + "</span></li>";
      });
      html += "</ul>";
    }
    show(html, key);
    var button = $("#change");
    button.onclick = function () {
      var instruction = $("#instr").value.trim();
      if (!instruction) return;
      button.disabled = true;
      setText("#status", "Starting…");
      var url = tabUrl;
      keyedMake(["site", url, instruction], function (k) {
        return postJ("/library/_site_edit", { url: url, instruction: instruction, key: k });
      }).then(function (s) {
        if (s.lost !== undefined) s = { ok: false, error: s.lost };
        if (!s.ok) {
          if (n !== seq) return;
          button.disabled = false;
          setText("#status", s.error);
          return;
        }
        store.set(key, s.id);
        drafts[key] = "";
        draw();
      });
    };
    root.querySelectorAll("a[data-run]").forEach(function (link) {
      link.onclick = function (ev) {
        ev.preventDefault();
        var x = others[Number(link.dataset.run)];
        store.set("site:" + normU(x.url), x.id);
        if (normU(x.url) !== normU(tabUrl)) up({ desk: "open", url: x.url, where: "current" });
        else draw();
      };
    });
    if (r) bindFollowed(n, key, r.change);
    if (r && !r.finished) watching = setTimeout(draw, 2500);
  });
}

// The change followed on this address, from the change and its run.
function followed(r) {
  var ch = r.change;
  var html = '<div class="change"><b>' + (ch.kind === "undo" ? "Undo" : "Change") + "</b> " +
    '<span class="dim">' + e(when(ch.at)) + "</span><div>" + e(ch.instruction) + "</div></div>";
  if (!r.finished) {
    var said = Array.isArray(r.say) ? r.say : String(r.say || "").split("\n");
    said = said.filter(function (l) { return l !== ""; }).slice(-6);
    html += "<p>" + (r.status === "queued" ? "Waiting for the agent…" : "The agent is working on it…") + "</p>";
    if (said.length) html += '<pre class="log">' + e(said.join("\n")) + "</pre>";
    return html;
  }
  if (r.last) html += '<p class="said">' + e(r.last) + "</p>";
  var files = Array.isArray(ch.files) ? ch.files : [];
  if (ch.settled && !files.length) {
    return html + '<p class="note">Nothing was committed, so there is nothing to publish.</p>';
  }
  if (!files.length) return html;
  html += "<h4>Committed</h4>" + '<pre class="log">' + e((ch.log || "") + "\n\n" + (ch.stat || "")) + "</pre>" +
    '<details id="diffbox"><summary>Show the diff</summary><pre class="log" id="diff">Loading…</pre></details>';
  html += '<div class="actions pubrow">';
  if (ch.published) {
    html += "<span>" + (ch.publish_ok ? "✅ Published" : "⚠️ Publish failed") + " · live page " +
      e(ch.live_status || "unreachable") + " · " + e(when(ch.published)) + "</span> ";
  }
  html += '<button type="button" id="preview">Preview</button> <button type="button" id="publish">' +
    (ch.published ? "Publish again" : "Publish") + "</button>";
  if (ch.kind === "edit" && !ch.undone_by) html += ' <a href="#" id="undo">Undo</a>';
  html += ' <span class="status" id="pstatus"></span></div><div id="approval"></div>';
  if (ch.publish_out) {
    html += '<details><summary>Publish output</summary><pre class="log">' + e(ch.publish_out) + "</pre></details>";
  }
  return html;
}

function bindFollowed(n, key, ch) {
  var diff = $("#diffbox");
  if (diff) diff.addEventListener("toggle", function once() {
    if (!diff.open) return;
    diff.removeEventListener("toggle", once);
    asked(getJ("/library/_site_diff?id=" + encodeURIComponent(ch.id))).then(function (d) {
      var box = diff.querySelector("#diff");
      if (!box) return;
      box.textContent = d.ok ? d.diff || "(no difference)" : d.error || "";
    });
  });
  var preview = $("#preview");
  if (preview) preview.onclick = function () {
    setText("#pstatus", "Opening the preview…");
    asked(postJ("/library/_site_preview", { id: ch.id })).then(function (p) {
      if (n !== seq) return;
      if (!p.ok) {
        setText("#pstatus", p.error);
        return;
      }
      setText("#pstatus", "Preview: the changed files over the live site (built sites show their source, not the build)");
      openUrl(p.url, "new");
    });
  };
  var publish = $("#publish");
  if (publish) publish.onclick = function () {
    publishChange(n, ch, "");
  };
  var undo = $("#undo");
  if (undo) undo.onclick = function (ev) {
    ev.preventDefault();
    if (acting.undo) return;
    if (!confirm("Revert this change in the source (a new commit)? If it was published, publish the undo to take it off the live site.")) return;
    once("undo", function () {
      return asked(postJ("/library/_site_undo", { id: ch.id })).then(function (u) {
        if (!u.ok) {
          alert(u.error || "not undone");
          return;
        }
        if (u.change && u.change.id) store.set(key, u.change.id);
        draw();
      });
    });
  };
}

function publishChange(n, ch, approve) {
  var button = $("#publish");
  if (button) button.disabled = true;
  setText("#pstatus", "Publishing…");
  asked(postJ("/library/_site_publish", { id: ch.id, approve: approve })).then(function (p) {
    if (n !== seq) return;
    if (p.needs_approval) {
      setText("#pstatus", "");
      approvalBox(n, ch, p);
      return;
    }
    if (!p.ok && !p.change) {
      if (button) button.disabled = false;
      setText("#pstatus", p.error);
      return;
    }
    draw();
    if (p.ok) up({ desk: "open", url: (p.change && p.change.url) || ch.url, where: "current" });
  });
}

function approvalBox(n, ch, p) {
  var ap = p.approval || {};
  var prev = p.previous;
  var reason = "This website's publish command has not been approved on this computer yet.";
  if (prev && prev.command !== ap.command) {
    reason = "This website's publish command changed since you approved it on " + e(when(prev.at)) +
      " (it was <code>" + e(prev.command) + "</code>).";
  } else if (prev && prev.script_hash !== ap.script_hash) {
    reason = "The script it runs, <code>" + e(ap.script) + "</code>, changed since you approved it on " +
      e(when(prev.at)) + ".";
  }
  var html = '<div class="approval"><h4>Before it runs</h4><p>' + reason + " Publish runs it on <b>" +
    e(ap.workspace) + "</b> in <code>" + e(ap.dir) + '</code>:</p><pre class="log">' + e(ap.command) + "</pre>";
  if (ap.script) {
    html += "<details" + (prev ? " open" : "") + "><summary>" + e(ap.script) + " — what it does</summary>" +
      '<pre class="log">' + e(ap.script_text) + "</pre></details>";
  }
  html += "<p>It comes from the repository, so approve it only if you know what it does.</p>" +
    '<button type="button" id="approve">Approve and publish</button> <a href="#" id="notnow">Not now</a></div>';
  var place = $("#approval");
  if (!place) return;
  place.innerHTML = html;
  $("#approve").onclick = function () {
    place.innerHTML = "";
    publishChange(n, ch, ap.hash || "");
  };
  $("#notnow").onclick = function (ev) {
    ev.preventDefault();
    draw();
  };
}

// A web page of no declared website.
function notSiteView(n, a) {
  var html = HEADING + '<div class="target"><div class="lbl">In the tab</div><b>' + e(bare(tabUrl)) + "</b></div>";
  if (!a.ok) {
    show(html + '<p class="note">The hub did not answer: ' + e(a.error) + "</p>");
    return;
  }
  return asked(getJ("/library/_tree")).then(function (t) {
    if (n !== seq) return;
    var routes = [];
    ((t && t.sources) || []).forEach(function (s) {
      (s.routes || []).forEach(function (r) {
        routes.push(String(r.url).replace(/^https?:\/\//, ""));
      });
    });
    html += "<p>This page is not part of a website you can change here.</p>";
    if (routes.length) html += '<p class="dim">Websites you can change: ' + e(routes.join(" · ")) + "</p>";
    html += "<p>Is it your website, with its source in one of your workspaces? " +
      '<button type="button" id="addsite">Add this website…</button></p>';
    show(html);
    $("#addsite").onclick = function () {
      store.set("addsite", { url: tabUrl, at: Date.now() });
      draw();
    };
  });
}

// The form that declares a website in a workspace.
function addForm(n, url) {
  return asked(getJ("/library/_sites")).then(function (s) {
    if (n !== seq) return;
    var workspaces = Array.isArray(s.workspaces) ? s.workspaces : [];
    var origin = "";
    try {
      var u = new URL(url);
      if (u.protocol === "http:" || u.protocol === "https:") origin = u.origin + "/";
    } catch (x) {
      origin = "";
    }
    var names = workspaces.map(function (w) { return w.name; });
    var chosen = store.get("addsite_ws", "");
    if (names.indexOf(chosen) < 0) chosen = names[0] || "";
    var html = '<h3 class="ptitle">🛠 Add a website</h3><p>Build changes a website whose source is a git repository in ' +
      "one of your workspaces. Say where it is and how it goes live; the hub writes it to the workspace's " +
      "<code>.desk/sites.json</code>.</p>";
    if (!s.ok) html += '<p class="note err">' + e(s.error) + "</p>";
    if (!workspaces.length) {
      html += '<p class="note">This hub has no workspaces yet. In the Vellumark Tessary window, open Settings → ' +
        "Workspaces and add the folder that holds your projects (a folder on another computer: give its ssh host), " +
        'save, restart the hub, then come back.</p><p><a href="#" id="cancel">Cancel</a></p>';
      show(html);
      bindCancel();
      return;
    }
    var options = workspaces.map(function (w) {
      return '<option value="' + e(w.name) + '"' + (w.name === chosen ? " selected" : "") + ">" + e(w.name) +
        " — " + e(w.where) + "</option>";
    }).join("");
    html += '<div class="form">' +
      '<label>Address (this and every page under it)<input type="text" id="a_url"></label>' +
      '<div class="actions"><button type="button" id="find">Find its source</button> <span class="status" id="fstatus">' +
      "looks through " + (workspaces.length > 1 ? "every workspace" : "the workspace") + "</span></div>" +
      '<div id="cands"></div>' +
      '<label>Workspace<select id="a_ws">' + options + "</select></label>" +
      '<label>Source folder (inside the workspace)<input type="text" id="a_dir" placeholder="e.g. projects/blog/public"></label>' +
      '<label>Publish command<span class="dim"> — runs in the source folder; {files} becomes the changed files</span>' +
      '<input type="text" id="a_pub" placeholder="e.g. git push"></label>' +
      '<div id="presets"></div>' +
      '<label>Name<input type="text" id="a_title"></label>' +
      '<label>Notes for the agent <span class="dim">(optional: how the pages map to files, what to leave alone)</span>' +
      '<textarea id="a_notes" rows="3"></textarea></label>' +
      '<div class="actions"><button type="button" id="save">Save</button> <a href="#" id="cancel">Cancel</a> ' +
      '<span class="status" id="sstatus"></span></div>' +
      '<p class="note">Saving approves this publish command as you wrote it. If it, or the script it starts, ' +
      "changes later, Publish shows it to you again first.</p></div>";
    show(html);
    $("#a_url").value = origin;
    $("#a_title").placeholder = origin.replace(/^https?:\/\//, "").replace(/\/$/, "");
    $("#a_ws").onchange = function () {
      store.set("addsite_ws", $("#a_ws").value);
    };
    bindCancel();

    // The folder this page put in the field; anything else there the person typed.
    var placed = "";

    function choose(c) {
      if (names.indexOf(c.workspace) >= 0) $("#a_ws").value = c.workspace;
      placed = c.dir || "";
      $("#a_dir").value = placed;
      if (!$("#a_notes").value.trim() && c.notes) $("#a_notes").value = c.notes;
      var presets = Array.isArray(c.publish) ? c.publish : [];
      var out = "";
      presets.forEach(function (p, i) {
        out += '<label class="choice"><input type="radio" name="preset" value="' + i + '"> ' + e(p.label) +
          " <code>" + e(p.command) + "</code>" + (p.note ? " <small>" + e(p.note) + "</small>" : "") + "</label>";
      });
      $("#presets").innerHTML = out;
      root.querySelectorAll('input[name="preset"]').forEach(function (r) {
        r.onchange = function () {
          $("#a_pub").value = presets[Number(r.value)].command || "";
        };
      });
    }

    function showCandidates(list) {
      var place = $("#cands");
      if (!list.length) {
        place.innerHTML = '<p class="note">No repository in this workspace mentions that address. Type the source folder below.</p>';
        $("#presets").innerHTML = "";
        return;
      }
      var out = '<div class="lbl">Found</div>';
      list.forEach(function (c, i) {
        var ev = Array.isArray(c.evidence) ? c.evidence.join(" · ") : "";
        out += '<label class="choice"><input type="radio" name="cand" value="' + i + '"> <b>' + e(c.dir) + "</b> " +
          e(c.kind) + (workspaces.length > 1 ? " · " + e(c.workspace) : "") +
          (ev ? "<br><small>" + e(ev) + "</small>" : "") + "</label>";
      });
      place.innerHTML = out;
      root.querySelectorAll('input[name="cand"]').forEach(function (r) {
        r.onchange = function () {
          choose(list[Number(r.value)]);
        };
      });
      // Candidates that arrive after the person typed a folder leave it as typed.
      var typed = $("#a_dir").value.trim();
      if (typed && typed !== placed) return;
      root.querySelector('input[name="cand"]').checked = true;
      choose(list[0]);
    }

    function findSource() {
      var button = $("#find");
      var address = $("#a_url").value;
      button.disabled = true;
      setText("#fstatus", "Looking through the workspace…");
      asked(postJ("/library/_site_detect", { workspace: "", url: address })).then(function (d) {
        if (n !== seq) return;
        button.disabled = false;
        setText("#fstatus", d.ok ? (Array.isArray(d.problems) ? d.problems : []).join(" · ") : d.error);
        if (!d.ok) return;
        found = { key: address, candidates: Array.isArray(d.candidates) ? d.candidates : [] };
        showCandidates(found.candidates);
      });
    }

    $("#find").onclick = findSource;
    $("#save").onclick = function () {
      var button = $("#save");
      button.disabled = true;
      setText("#sstatus", "Saving…");
      var body = {
        workspace: $("#a_ws").value,
        url: $("#a_url").value,
        dir: $("#a_dir").value,
        publish: $("#a_pub").value,
        title: $("#a_title").value,
        notes: $("#a_notes").value,
      };
      asked(postJ("/library/_site_add", body)).then(function (a) {
        if (!a.ok) {
          if (n !== seq) return;
          button.disabled = false;
          setText("#sstatus", a.error);
          return;
        }
        store.del("addsite");
        found = null;
        draw();
      });
    };
    if (found && found.key === origin) showCandidates(found.candidates);
    else findSource();
  });
}

function bindCancel() {
  $("#cancel").onclick = function (ev) {
    ev.preventDefault();
    store.del("addsite");
    draw();
  };
}

onTab.push(draw);
// The Library tab hands a website over through the shared storage.
window.addEventListener("storage", function (ev) {
  if (ev.key === "lib:addsite" && ev.newValue) draw();
});
draw();
