// The library's reading pages: search inside the collection, the page list,
// live reload when the page changes, and the sync button.
(function () {
  "use strict";
  var body = document.body;
  var collection = body.getAttribute("data-collection") || "";
  var path = body.getAttribute("data-path") || "";
  var main = document.querySelector("main");
  var kept = main ? main.innerHTML : "";
  var box = document.getElementById("q");
  var sync = document.getElementById("sync");
  var base = "/library/" + collection + "/";

  function esc(s) {
    return String(s == null ? "" : s).replace(/[&<>"']/g, function (c) {
      return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
    });
  }
  function pageHref(p) {
    return base + String(p).split("/").map(encodeURIComponent).join("/");
  }

  var timer = 0;
  var asked = 0;
  function showHits(text, hits) {
    var html = "<h1>Search: " + esc(text) + "</h1>";
    if (!hits.length) {
      html += "<p>Nothing found.</p>";
    } else {
      html += '<ul class="results">';
      hits.forEach(function (h) {
        html += '<li><a href="' + esc(pageHref(h.path)) + '"><b>' + esc(h.title) + "</b></a>" +
          "<small>" + esc(h.section) + "</small>" +
          '<div class="snippet">…' + esc(h.snippet) + "…</div></li>";
      });
      html += "</ul>";
    }
    main.innerHTML = html;
  }
  function search() {
    var text = box.value.trim();
    var mine = ++asked;
    if (!text) {
      main.innerHTML = kept;
      return;
    }
    fetch(base + "_search?q=" + encodeURIComponent(text))
      .then(function (r) { return r.json(); })
      .then(function (d) {
        // An answer to an older query, or one that came after the box was
        // emptied, is dropped.
        if (mine !== asked || !box.value.trim()) return;
        showHits(text, (d && d.results) || []);
      })
      .catch(function () {});
  }
  if (box && main && collection) {
    box.addEventListener("input", function () {
      clearTimeout(timer);
      if (!box.value.trim()) {
        asked++;
        main.innerHTML = kept;
        return;
      }
      timer = setTimeout(search, 200);
    });
  }

  // The list of pages is inside the main area, which search replaces.
  document.addEventListener("change", function (e) {
    var t = e.target;
    if (t && t.tagName === "SELECT" && t.closest(".menu") && t.value) location.href = t.value;
  });

  if (collection && path) {
    // The version the page was drawn from; without one, the first answer.
    var first = body.getAttribute("data-version") || "";
    var seen = first !== "";
    setInterval(function () {
      if (document.hidden || (box && box.value.trim())) return;
      fetch(base + "_version?path=" + encodeURIComponent(path))
        .then(function (r) { return r.json(); })
        .then(function (d) {
          var v = d && typeof d.v === "string" ? d.v : "";
          if (!seen) {
            seen = true;
            first = v;
          } else if (v && v !== first) {
            location.reload();
          }
        })
        .catch(function () {});
    }, 3000);
  }

  if (sync && collection) {
    sync.addEventListener("click", function () {
      sync.disabled = true;
      sync.textContent = "…";
      function failed(why) {
        sync.textContent = "!";
        sync.title = why;
        sync.disabled = false;
      }
      fetch(base + "_sync", { method: "POST" })
        .then(function (r) { return r.json(); })
        .then(function (d) {
          if (d && d.ok === true) location.reload();
          else failed(String((d && d.error) || "sync failed"));
        })
        .catch(function (e) { failed(String(e)); });
    });
  }
})();
