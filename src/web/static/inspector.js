// The request inspector's page: the list (kept live by server-sent events), one request in
// detail, and replay. Every value goes in through textContent: requests come from the public.
"use strict";
(function () {
  const $ = (id) => document.getElementById(id);
  const list = $("list"), detail = $("detail"), parts = $("parts"), compare = $("compare");
  const form = $("replay-form");
  let newest = 0, current = null, prefill = null;
  const items = new Map();

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = String(text);
    return e;
  }
  function ltr(tag, cls, text) { const e = el(tag, cls, text); e.dir = "ltr"; return e; }
  function ms(v) { return v == null ? "—" : (v < 10 ? v.toFixed(1) : Math.round(v)) + " ms"; }
  function bytes(n) {
    if (n < 1024) return n + " B";
    if (n < 1048576) return (n / 1024).toFixed(1) + " KiB";
    return (n / 1048576).toFixed(1) + " MiB";
  }
  function statusTag(s) {
    const cls = s.websocket ? "" : s.status === 0 ? " inspect-bad" : s.status < 300 ? " inspect-ok"
      : s.status < 400 ? "" : s.status < 500 ? " inspect-warn" : " inspect-bad";
    return ltr("span", "inspect-tag" + cls, s.status === 0 ? "—" : s.status);
  }

  function row(s) {
    const li = el("li"), b = el("button");
    b.type = "button";
    b.dataset.id = s.id;
    b.append(ltr("span", "mono", s.method), ltr("span", "mono inspect-target", s.target), statusTag(s));
    if (s.websocket) b.append(el("span", "inspect-tag", "وب‌سوکت"));
    if (s.replay) b.append(el("span", "inspect-tag", "تکرار"));
    b.append(ltr("span", "muted", ms(s.totalMs)));
    b.addEventListener("click", () => show(s.id));
    li.append(b);
    return li;
  }
  function add(s, atTop) {
    if (items.has(s.id)) return;
    const li = row(s);
    items.set(s.id, li);
    if (atTop) list.prepend(li); else list.append(li);
    newest = Math.max(newest, s.id);
    $("empty").hidden = true;
  }
  function mark(id) {
    for (const b of list.querySelectorAll("button")) b.setAttribute("aria-current", String(b.dataset.id == id));
  }

  function decode(b64) {
    const bin = atob(b64 || ""), out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }
  function header(heads, name) {
    const h = (heads || []).find(([k]) => k.toLowerCase() === name);
    return h ? h[1] : "";
  }
  // JSON pretty-printed, text as text, anything else as hex.
  function bodyText(raw, type) {
    let text = null;
    try { text = new TextDecoder("utf-8", { fatal: true }).decode(raw); } catch (e) { text = null; }
    if (text != null && /[\u0000-\u0008\u000e-\u001f]/.test(text)) text = null;
    if (text != null) {
      if (/json/i.test(type) || /^\s*[{[]/.test(text)) {
        try { return { kind: "json", text: JSON.stringify(JSON.parse(text), null, 2) }; } catch (e) { /* as text */ }
      }
      return { kind: "text", text };
    }
    const lines = [], max = Math.min(raw.length, 4096);
    for (let i = 0; i < max; i += 16) {
      const chunk = raw.subarray(i, Math.min(i + 16, max));
      const hex = Array.from(chunk, (x) => x.toString(16).padStart(2, "0")).join(" ");
      const asc = Array.from(chunk, (x) => (x >= 32 && x < 127 ? String.fromCharCode(x) : ".")).join("");
      lines.push(i.toString(16).padStart(6, "0") + "  " + hex.padEnd(48) + "  " + asc);
    }
    if (raw.length > max) lines.push("… " + (raw.length - max) + " bytes more");
    return { kind: "hex", text: lines.join("\n") };
  }

  function part(title, side) {
    const box = el("div", "inspect-part");
    box.append(el("h3", null, title));
    if (!side.line) { box.append(el("p", "muted", "پاسخی نیامد.")); return box; }
    box.append(ltr("p", "mono", side.line));
    const table = el("table", "inspect-heads");
    table.dir = "ltr";
    table.setAttribute("aria-label", "سرآیندها");
    for (const [k, v] of side.headers) {
      const tr = el("tr");
      tr.append(el("th", null, k), el("td", "mono", v));
      table.append(tr);
    }
    box.append(table);
    const body = side.body;
    if (!body.size) { box.append(el("p", "muted", "بدون بدنه")); return box; }
    const shown = bodyText(decode(body.base64), header(side.headers, "content-type"));
    const pre = ltr("pre", "inspect-body", shown.text);
    pre.dataset.kind = shown.kind;
    // Persian or Arabic text reads in its own direction and joined letters.
    if (shown.kind === "text" && /[\u0590-\u08ff]/.test(shown.text)) { pre.dir = "auto"; pre.classList.add("inspect-prose"); }
    pre.tabIndex = 0;
    box.append(pre);
    if (body.truncated) box.append(el("p", "muted", "بریده شد: تنها " + decode(body.base64).length + " بایت نخست از " + body.size + " بایت نگه داشته شده است."));
    return box;
  }

  function summary(s) {
    const p = $("summary");
    p.replaceChildren(ltr("span", "mono", s.method + " " + s.target), " ", statusTag(s));
    if (s.replay) p.append(" ", el("span", "inspect-tag", "تکرار"));
    p.append(el("br"), "نخستین بایت پاسخ: ", ltr("bdi", null, ms(s.firstByteMs)), "، کل: ",
      ltr("bdi", null, ms(s.totalMs)), "، درخواست ", ltr("bdi", null, bytes(s.requestBytes)),
      "، پاسخ ", ltr("bdi", null, bytes(s.responseBytes)));
  }

  async function getJSON(url, init) {
    const r = await fetch(url, init);
    const body = await r.json().catch(() => ({ error: r.statusText }));
    if (!r.ok) throw new Error(body.error || String(r.status));
    return body;
  }

  async function show(id) {
    let d;
    try { d = await getJSON("/api/requests/" + id); } catch (e) { $("summary").textContent = e.message; return; }
    current = d;
    mark(id);
    detail.hidden = false;
    form.hidden = true;
    compare.replaceChildren();
    summary(d);
    parts.replaceChildren(part("درخواست", d.request), part("پاسخ", d.response));
  }

  function openReplay() {
    if (!current) return;
    const raw = decode(current.request.body.base64);
    const shown = current.request.body.size ? bodyText(raw, "") : { kind: "text", text: "" };
    prefill = {
      method: current.method,
      path: current.target,
      headers: current.request.headers.map(([k, v]) => k + ": " + v).join("\n"),
      body: shown.kind === "hex" ? "" : new TextDecoder().decode(raw),
    };
    $("r-method").value = prefill.method;
    $("r-path").value = prefill.path;
    $("r-headers").value = prefill.headers;
    $("r-body").value = prefill.body;
    $("replay-error").hidden = true;
    form.hidden = false;
    $("r-method").focus();
  }

  async function sendReplay(ev) {
    ev.preventDefault();
    const edit = {};
    const m = $("r-method").value.trim(), p = $("r-path").value.trim();
    if (m !== prefill.method) edit.method = m;
    if (p !== prefill.path) edit.path = p;
    if ($("r-headers").value !== prefill.headers) {
      edit.headers = $("r-headers").value.split("\n").filter((l) => l.trim()).map((l) => {
        const at = l.indexOf(":");
        return at < 0 ? [l.trim(), ""] : [l.slice(0, at).trim(), l.slice(at + 1).trim()];
      });
    }
    if ($("r-body").value !== prefill.body) edit.body = $("r-body").value;
    const send = $("replay-send");
    send.setAttribute("aria-disabled", "true");
    try {
      const before = current;
      const fresh = await getJSON("/api/requests/" + before.id + "/replay", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(edit) });
      add(fresh, true);
      form.hidden = true;
      compare.replaceChildren(part("پاسخ پیشین", before.response), part("پاسخ تازه", fresh.response));
      compare.lastChild.dataset.id = fresh.id;
    } catch (e) {
      $("replay-error").textContent = e.message;
      $("replay-error").hidden = false;
    } finally {
      send.removeAttribute("aria-disabled");
    }
  }

  function listen() {
    const live = $("live");
    const source = new EventSource("/api/events?after=" + newest);
    source.onopen = () => { live.textContent = "زنده"; live.classList.add("on"); };
    source.onerror = () => { live.textContent = "اتصال قطع شد؛ دوباره تلاش می‌شود…"; live.classList.remove("on"); };
    source.addEventListener("request", (ev) => add(JSON.parse(ev.data), true));
  }

  $("replay-open").addEventListener("click", openReplay);
  $("replay-cancel").addEventListener("click", () => { form.hidden = true; });
  form.addEventListener("submit", sendReplay);
  getJSON("/api/requests").then((all) => { for (const s of all) add(s, false); })
    .catch(() => {}).finally(listen);
})();
