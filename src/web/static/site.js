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
    // Forms that destroy something ask first (deleting a plan, restoring a backup).
    document.querySelectorAll("form[data-confirm]").forEach(function (form) {
      form.addEventListener("submit", function (e) {
        if (!window.confirm(form.getAttribute("data-confirm"))) e.preventDefault();
      });
    });
    document.querySelectorAll("[data-close-dialog]").forEach(function (btn) {
      btn.addEventListener("click", function () { btn.closest("dialog").close(); });
    });
    // A plan's edit form opens in a dialog; without script it unfolds in place.
    var planDialog = document.querySelector("[data-plan-dialog]");
    if (planDialog && typeof planDialog.showModal === "function") {
      var planBody = planDialog.querySelector("[data-plan-body]"), home = null;
      document.querySelectorAll("details[data-dialog-source] > summary").forEach(function (sum) {
        sum.addEventListener("click", function (e) {
          e.preventDefault();
          home = sum.parentNode;
          planBody.appendChild(home.querySelector("form"));
          planDialog.showModal();
        });
      });
      planDialog.addEventListener("close", function () {
        var form = planBody.querySelector("form");
        if (form && home) home.appendChild(form);
      });
    }
    // A user's summary in a dialog, loaded as a fragment; its pagers reload it in place.
    var userDialog = document.querySelector("[data-user-dialog]");
    if (userDialog && typeof userDialog.showModal === "function") {
      var userBody = userDialog.querySelector("[data-user-body]");
      var load = function (url) {
        userBody.textContent = "در حال بارگذاری…";
        fetch(url, { credentials: "same-origin", cache: "no-store" }).then(function (r) {
          if (!r.ok) throw new Error(r.status);
          return r.text();
        }).then(function (html) { userBody.innerHTML = html; }).catch(function () {
          userBody.textContent = "بارگذاری اطلاعات کاربر ناموفق بود.";
        });
      };
      document.querySelectorAll("a[data-user-modal]").forEach(function (a) {
        a.addEventListener("click", function (e) {
          if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
          e.preventDefault();
          load("/api" + a.getAttribute("href"));
          if (!userDialog.open) userDialog.showModal();
        });
      });
      userBody.addEventListener("click", function (e) {
        var a = e.target.closest("a[href^='/api/admin/users/']");
        if (!a) return;
        e.preventDefault();
        load(a.getAttribute("href"));
      });
    }
    // Tabs (the download page's platforms): one pane at a time.
    document.querySelectorAll("[data-tabs]").forEach(function (box) {
      var tabs = Array.prototype.slice.call(box.querySelectorAll("[role='tab']"));
      var show = function (tab) {
        tabs.forEach(function (t) {
          var on = t === tab;
          t.setAttribute("aria-selected", on ? "true" : "false");
          t.tabIndex = on ? 0 : -1;
          var pane = document.getElementById(t.getAttribute("aria-controls"));
          if (pane) pane.hidden = !on;
        });
      };
      box.querySelector("[role='tablist']").hidden = false;
      tabs.forEach(function (t) { t.addEventListener("click", function () { show(t); }); });
      if (tabs.length) show(tabs[0]);
    });

    // The live server-load card: polls while its panel is the one shown.
    var card = document.querySelector("[data-metrics]");
    if (card) {
      var panel = card.closest(".panel") || card;
      var busy = false, timer = null;
      var set = function (name, text) { var el = card.querySelector("[data-m='" + name + "']"); if (el) el.textContent = text; };
      var bar = function (name, pct) {
        var el = card.querySelector("[data-bar='" + name + "']");
        if (el) el.style.inlineSize = Math.max(0, Math.min(100, pct || 0)) + "%";
      };
      var bytes = function (n) {
        if (n < 1024) return n + " B";
        var units = ["KB", "MB", "GB", "TB"], v = n, i = -1;
        do { v /= 1024; i++; } while (v >= 1024 && i < units.length - 1);
        return (v < 10 ? v.toFixed(1) : Math.round(v).toString()) + " " + units[i];
      };
      var uptime = function (sec) {
        sec = Math.floor(sec);
        if (!(sec > 0)) return "—";
        var d = Math.floor(sec / 86400), h = Math.floor(sec % 86400 / 3600), m = Math.floor(sec % 3600 / 60);
        if (d >= 1) return d + " روز و " + h + " ساعت";
        if (h >= 1) return h + " ساعت و " + m + " دقیقه";
        return m + " دقیقه";
      };
      var failed = card.querySelector("[data-m-error]");
      var poll = function () {
        if (busy) return;
        busy = true;
        fetch("/api/admin/metrics", { credentials: "same-origin", cache: "no-store" }).then(function (r) {
          if (!r.ok) throw new Error(r.status);
          return r.json();
        }).then(function (m) {
          set("cpu", m.cpu_percent.toFixed(1) + "%"); bar("cpu", m.cpu_percent);
          set("mem", bytes(m.mem_used) + " / " + bytes(m.mem_total)); bar("mem", m.mem_percent);
          set("disk", bytes(m.disk_used) + " / " + bytes(m.disk_total)); bar("disk", m.disk_percent);
          set("load", [m.load1, m.load5, m.load15].map(function (x) { return x.toFixed(2); }).join(" / "));
          set("uptime", uptime(m.uptime_sec));
          if (failed) failed.hidden = true;
        }).catch(function () {
          if (failed) failed.hidden = false;
        }).then(function () { busy = false; });
      };
      var sync = function () {
        var active = !panel.hidden;
        if (active && !timer) { poll(); timer = setInterval(poll, 2500); }
        if (!active && timer) { clearInterval(timer); timer = null; }
      };
      window.addEventListener("hashchange", function () { setTimeout(sync, 0); });
      sync();
    }
  });
})();
