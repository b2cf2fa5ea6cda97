// Progressive enhancements only: every page works without this file.
(function () {
  "use strict";
  document.documentElement.classList.add("js");

  function ready(fn) {
    if (document.readyState !== "loading") fn(); else document.addEventListener("DOMContentLoaded", fn);
  }

  ready(function () {
    // Header menu on phones: a disclosure button over the link list.
    var toggle = document.querySelector(".menu-toggle");
    var nav = document.getElementById("site-nav");
    if (toggle && nav) {
      toggle.hidden = false;
      toggle.addEventListener("click", function () {
        var open = nav.classList.toggle("open");
        toggle.setAttribute("aria-expanded", open ? "true" : "false");
      });
    }

    // Copy buttons: data-copy names the element whose text or value is copied.
    document.querySelectorAll("[data-copy]").forEach(function (btn) {
      btn.hidden = false;
      btn.addEventListener("click", function () {
        var src = document.querySelector(btn.getAttribute("data-copy"));
        if (!src) return;
        var text = "value" in src && src.tagName !== "CODE" ? src.value : src.textContent;
        var done = function () {
          var label = btn.textContent;
          btn.textContent = "کپی شد";
          setTimeout(function () { btn.textContent = label; }, 1500);
        };
        if (navigator.clipboard && window.isSecureContext) {
          navigator.clipboard.writeText(text).then(done, function () {});
        } else if (src.select) {
          src.select();
          try { document.execCommand("copy"); done(); } catch (e) { /* selection stays for manual copy */ }
        }
      });
    });

    // Resend countdown: the button waits out the server's one-minute cooldown, showing the
    // seconds left. Without script it stays usable and the server answers an early resend.
    document.querySelectorAll("[data-countdown]").forEach(function (btn) {
      var left = parseInt(btn.getAttribute("data-countdown"), 10) || 0;
      var label = btn.textContent;
      if (left <= 0) return;
      btn.disabled = true;
      var tick = function () {
        if (left <= 0) { btn.disabled = false; btn.textContent = label; return; }
        btn.textContent = label + " (" + left + ")";
        left--;
        setTimeout(tick, 1000);
      };
      tick();
    });

    // Dismissible banners.
    document.querySelectorAll(".banner-close").forEach(function (btn) {
      btn.hidden = false;
      btn.addEventListener("click", function () { btn.closest(".banner").remove(); });
    });

    // The one-time secret opens in a dialog; the inline box stays as the no-dialog fallback.
    var dialog = document.querySelector(".secret-dialog");
    if (dialog && typeof dialog.showModal === "function") {
      var box = document.querySelector("[data-secret]");
      if (box) box.hidden = true;
      dialog.showModal();
      var field = dialog.querySelector("input");
      if (field) field.select();
    }

    // Panels: one shown at a time, chosen by #hash, else by a pagination key in the query,
    // else by a flash marker, else the first. Without this script every panel shows.
    if (document.querySelector("[data-panel-switcher]")) {
      var panels = Array.prototype.slice.call(document.querySelectorAll(".panel[id]"));
      var links = Array.prototype.slice.call(document.querySelectorAll(".side-menu a[href^='#']"));
      var keys = { tok: "tokens", tun: "tunnels", pay: "payments", usr: "users", bp: "backup", evt: "events", rel: "releases" };
      var pick = function () {
        var id = location.hash.slice(1);
        if (!id || !document.getElementById(id)) {
          var q = new URLSearchParams(location.search);
          id = "";
          Object.keys(keys).forEach(function (k) { if (!id && q.has(k) && document.getElementById(keys[k])) id = keys[k]; });
          var marker = document.querySelector("[data-flash-panel]");
          if (!id && marker) id = marker.getAttribute("data-flash-panel");
          if (!id && panels.length) id = panels[0].id;
        }
        panels.forEach(function (p) { p.hidden = p.id !== id; });
        links.forEach(function (a) { a.setAttribute("aria-current", a.getAttribute("href") === "#" + id ? "true" : "false"); });
        return id;
      };
      panels.forEach(function (p) {
        p.querySelectorAll(".pager a[href]").forEach(function (a) {
          if (a.getAttribute("href").indexOf("#") < 0) a.setAttribute("href", a.getAttribute("href") + "#" + p.id);
        });
      });
      window.addEventListener("hashchange", pick);
      pick();
    }
  });
})();
