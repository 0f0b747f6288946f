// The settings page: edits the configuration through the program's commands and follows its
// events. It keeps no state beyond what it shows; every change is sent the moment it is made.
//
// The program provides window.tavrin: invoke(name, args), listen(event, callback),
// pickFolder(start), setAutostart(enabled), autostartEnabled().
(() => {
  "use strict";

  const bridge = window.tavrin;
  const $ = (id) => document.getElementById(id);

  const MODEL_SELECTS = ["text-model", "vision-model", "embedding-model"];

  const page = {
    config: null, // the configuration copy; nothing is drawn until it arrives
    drawn: false,
    testStatus: "idle", // idle | testing | connected | error
    models: [],
    errorText: "",
    testSeq: 0,
    autostart: false, // the toggle's displayed value
    rebuild: { running: false, current: 0, total: 0, failed: 0, done: false, error: "" },
    // The library's descriptions: counts from get_description_stats (null until they arrive) and
    // the run over the assets not described yet, as its events tell it.
    describe: { counts: null, running: false, current: 0, total: 0, done: 0, failed: 0, finished: false, error: "" },
  };

  // ---- configuration copy ----

  // Replaces the copy (an answer of get_config) or merges sent members into it, then redraws.
  // A new non-empty ollamaUrl (or the first draw with one) starts a connection test.
  function applyConfig(next) {
    const previous = page.config;
    page.config = next;
    if (!previous || previous.autostart !== next.autostart) {
      page.autostart = !!next.autostart;
      readLoginItem();
    }
    const firstDraw = !page.drawn;
    if (firstDraw) {
      page.drawn = true;
      $("ollama-url").value = next.ollamaUrl || "";
      $("app").hidden = false;
    }
    draw();
    const urlChanged = firstDraw || previous.ollamaUrl !== next.ollamaUrl;
    if (urlChanged && next.ollamaUrl) testConnection();
  }

  // Sends a change: merge at once so the page redraws with it, then update_config with exactly
  // those members. The result is not waited for.
  function sendChange(partial) {
    const previous = page.config;
    const next = Object.assign({}, previous, partial);
    page.config = next;
    if (previous.autostart !== next.autostart) page.autostart = !!next.autostart;
    draw();
    bridge.invoke("update_config", { partial }).catch(() => {});
    if (previous.ollamaUrl !== next.ollamaUrl && next.ollamaUrl) testConnection();
  }

  // The toggle shows whether the login item really exists (the configuration's `autostart` says
  // only what was last asked for; on a first run no login item has been made yet).
  function readLoginItem() {
    if (typeof bridge.autostartEnabled !== "function") return;
    bridge.autostartEnabled().then(
      (enabled) => {
        page.autostart = !!enabled;
        draw();
      },
      () => {},
    );
  }

  function reloadConfig() {
    return bridge.invoke("get_config", {}).then(applyConfig, () => {});
  }

  // ---- configuration file problem ----

  // The configuration file the program could not read, if any: {file, reason, setAside}, where
  // setAside is null while the file is still in place.
  function problemText(p) {
    let text = p.file + " could not be read (" + p.reason + "). Tavrin is using default settings.";
    if (p.setAside) text += " The unreadable file was kept as " + p.setAside + ".";
    else text += " The file is left as it is until a setting is changed here; it is then kept under a new name beside it.";
    return text;
  }

  function drawProblem(p) {
    const box = $("config-problem");
    const valid = p && typeof p === "object" && typeof p.file === "string";
    box.hidden = !valid;
    $("config-problem-text").textContent = valid ? problemText(p) : "";
  }

  function reloadProblem() {
    return bridge.invoke("get_config_problem", {}).then(drawProblem, () => drawProblem(null));
  }

  // ---- model server ----

  function testConnection() {
    const seq = ++page.testSeq;
    page.testStatus = "testing";
    page.errorText = "";
    draw();
    bridge.invoke("test_ollama_connection", {}).then(
      (names) => {
        if (seq !== page.testSeq) return; // a later test owns the display
        page.models = Array.isArray(names) ? names.map(String) : [];
        page.testStatus = "connected";
        draw();
      },
      (error) => {
        if (seq !== page.testSeq) return;
        page.errorText = String(error);
        page.testStatus = "error";
        page.models = [];
        draw();
      },
    );
  }

  function badgeText(n) {
    return "Connected \u2014 " + n + " model" + (n === 1 ? "" : "s") + " available";
  }

  function drawModelSelect(select) {
    const member = select.dataset.member;
    const wanted = page.config[member] || "";
    const labels = [page.models.length === 0 ? "Connect to Ollama first" : "Select a model"];
    const values = [""];
    for (const name of page.models) {
      labels.push(name);
      values.push(name);
    }
    // The chosen model stays on show when the server cannot be asked or does not list it.
    if (wanted && !page.models.includes(wanted)) {
      labels.push(page.testStatus === "connected" ? wanted + " (not on this server)" : wanted);
      values.push(wanted);
    }
    const current = Array.from(select.options, (o) => o.value + "\u0000" + o.textContent).join("\u0001");
    const wantedOptions = values.map((v, i) => v + "\u0000" + labels[i]).join("\u0001");
    if (current !== wantedOptions) {
      select.textContent = "";
      values.forEach((v, i) => {
        const option = document.createElement("option");
        option.value = v;
        option.textContent = labels[i];
        select.appendChild(option);
      });
    }
    select.value = wanted;
    if (select.selectedIndex < 0) select.selectedIndex = 0;
    select.disabled = page.models.length === 0;
  }

  // ---- search index ----

  function startRebuild() {
    page.rebuild = { running: true, current: 0, total: 0, failed: 0, done: false, error: "" };
    draw();
    bridge.invoke("rebuild_embeddings", {}).catch((error) => {
      page.rebuild = { running: false, current: 0, total: 0, failed: 0, done: false, error: String(error) };
      draw();
    });
  }

  function plural(n, word) {
    return n + " " + word + (n === 1 ? "" : "s");
  }

  // What the finished rebuild achieved: every asset, some, or none.
  function rebuildResult(r) {
    const indexed = r.total - r.failed;
    if (r.failed === 0) return "Search index rebuilt: " + indexed + " of " + plural(r.total, "asset") + " indexed";
    return indexed + " of " + plural(r.total, "asset") + " indexed, " + r.failed + " failed (see the log)";
  }

  function drawRebuild() {
    const r = page.rebuild;
    $("rebuild-button").disabled = r.running;
    const progress = $("rebuild-progress");
    progress.hidden = !(r.running || r.done);
    // Finished, the bar shows the share indexed: a rebuild where everything failed is no full bar.
    const fraction = r.total === 0 ? (r.done ? 1 : 0) : (r.done ? r.total - r.failed : r.current) / r.total;
    progress.firstElementChild.style.width = (fraction * 100).toFixed(1) + "%";
    progress.setAttribute("aria-valuemax", String(r.total));
    progress.setAttribute("aria-valuenow", String(r.current));
    const status = $("rebuild-status");
    status.classList.toggle("error-text", r.done && r.failed > 0);
    if (r.done) {
      status.textContent = rebuildResult(r);
    } else if (r.running && r.total > 0) {
      status.textContent = r.current + " of " + r.total + " assets";
    } else if (r.running) {
      status.textContent = "Rebuilding...";
    }
    status.hidden = !(r.running || r.done);
    const badge = $("rebuild-badge");
    badge.hidden = !r.error;
    badge.querySelector(".badge-text").textContent = r.error;
  }

  // ---- descriptions ----

  function reloadDescriptions() {
    return bridge.invoke("get_description_stats", {}).then(
      (counts) => {
        if (!counts || typeof counts !== "object") return;
        page.describe.counts = { describable: Number(counts.describable) || 0, described: Number(counts.described) || 0 };
        // A run started elsewhere (the dashboard) is shown as going until its events arrive.
        if (counts.running && !page.describe.running) {
          page.describe.running = true;
          page.describe.finished = false;
        }
        draw();
      },
      () => {},
    );
  }

  function startDescribing() {
    const d = page.describe;
    Object.assign(d, { running: true, current: 0, total: 0, done: 0, failed: 0, finished: false, error: "" });
    draw();
    bridge.invoke("describe_rest", {}).then(
      (answer) => {
        // The run's own events may have come first; they know better.
        if (d.running && d.total === 0 && answer && typeof answer.total === "number") d.total = answer.total;
        draw();
      },
      (error) => {
        Object.assign(d, { running: false, finished: false, error: String(error) });
        draw();
      },
    );
  }

  function hasModel() {
    const c = page.config;
    return !!(c.ollamaTextModel || c.ollamaVisionModel);
  }

  // Why "Describe the rest" cannot be pressed now; "" when it can.
  function describeBlocker() {
    const d = page.describe;
    if (d.running) return "running";
    if (!hasModel()) return "Choose a text or vision model first.";
    if (d.counts && d.counts.described >= d.counts.describable)
      return d.counts.describable === 0 ? "" : "Every asset is described.";
    return "";
  }

  function describeOutcome(d) {
    if (d.total === 0) return "Nothing to describe with the models chosen.";
    if (d.failed === 0) return "Done: " + plural(d.done, "asset") + " described.";
    return "Done: " + d.done + " described, " + d.failed + " failed (see the log).";
  }

  function drawDescriptions() {
    const d = page.describe;
    const counts = d.counts;
    $("describe-count").textContent = !counts
      ? "Counting..."
      : counts.describable === 0
        ? "No pictures, drawings or PDFs to describe yet."
        : counts.described + " of " + counts.describable + " described";
    const blocker = describeBlocker();
    const button = $("describe-button");
    button.disabled = blocker !== "" || !counts || counts.describable === 0;
    const progress = $("describe-progress");
    progress.hidden = !d.running;
    progress.firstElementChild.style.width = (d.total === 0 ? 0 : (d.current / d.total) * 100).toFixed(1) + "%";
    progress.setAttribute("aria-valuemax", String(d.total));
    progress.setAttribute("aria-valuenow", String(d.current));
    const status = $("describe-status");
    let text = "";
    let error = false;
    if (d.running) {
      text = d.total > 0 ? "Describing " + Math.min(d.current + 1, d.total) + " of " + d.total + "..." : "Describing...";
    } else if (d.error) {
      text = d.error;
      error = true;
    } else if (d.finished) {
      text = describeOutcome(d);
      error = d.failed > 0;
    } else if (blocker) {
      text = blocker;
    }
    status.textContent = text;
    status.classList.toggle("error-text", error);
    status.hidden = text === "";
  }

  function followDescribing() {
    bridge.listen("describe-progress", (e) => {
      const p = e.payload || {};
      Object.assign(page.describe, {
        running: true,
        current: Number(p.current) || 0,
        total: Number(p.total) || 0,
        done: Number(p.done) || 0,
        failed: Number(p.failed) || 0,
        finished: false,
        error: "",
      });
      draw();
    });
    bridge.listen("describe-complete", (e) => {
      const p = e.payload || {};
      Object.assign(page.describe, {
        running: false,
        current: Number(p.total) || 0,
        total: Number(p.total) || 0,
        done: Number(p.done) || 0,
        failed: Number(p.failed) || 0,
        finished: true,
        error: "",
      });
      draw();
      reloadDescriptions();
    });
    // New assets, and descriptions of new assets, change the count.
    bridge.listen("enrichment-done", () => reloadDescriptions());
    let processing = false;
    bridge.listen("processing-status", (e) => {
      const now = !!(e.payload && e.payload.processing);
      if (processing && !now) reloadDescriptions();
      processing = now;
    });
  }

  // ---- drawing ----

  function draw() {
    if (!page.drawn) return;
    const c = page.config;

    const testing = page.testStatus === "testing";
    const test = $("test-button");
    test.textContent = testing ? "Testing..." : "Test";
    test.disabled = testing;

    const badge = $("test-badge");
    badge.classList.toggle("connected", page.testStatus === "connected");
    badge.classList.toggle("error", page.testStatus === "error");
    if (page.testStatus === "connected") {
      badge.querySelector(".badge-text").textContent = badgeText(page.models.length);
      badge.hidden = false;
    } else if (page.testStatus === "error") {
      badge.querySelector(".badge-text").textContent = page.errorText;
      badge.hidden = false;
    } else {
      badge.hidden = true;
    }

    for (const id of MODEL_SELECTS) drawModelSelect($(id));
    drawRebuild();
    drawDescriptions();

    $("root-path").value = c.rootPath || "";

    const toggle = $("autostart-toggle");
    toggle.classList.toggle("on", page.autostart);
    toggle.setAttribute("aria-checked", String(page.autostart));

    $("port").textContent = String(c.port);
  }

  // ---- controls ----

  function wire() {
    $("test-button").addEventListener("click", () => {
      if (!page.config) return;
      sendChange({ ollamaUrl: $("ollama-url").value });
      testConnection();
    });

    for (const id of MODEL_SELECTS) {
      const select = $(id);
      select.addEventListener("change", () => {
        sendChange({ [select.dataset.member]: select.value });
      });
    }

    $("rebuild-button").addEventListener("click", () => {
      if (!page.rebuild.running) startRebuild();
    });

    $("describe-button").addEventListener("click", () => {
      if (page.config && !describeBlocker()) startDescribing();
    });

    $("browse-button").addEventListener("click", async () => {
      let path;
      try {
        // The picker opens on the library folder as it is now.
        path = await bridge.pickFolder(page.config ? page.config.rootPath || "" : "");
      } catch {
        return;
      }
      if (typeof path !== "string" || path === "") return;
      try {
        await bridge.invoke("set_root_path", { path });
      } catch {
        return; // nothing shown; the copy stays as it was
      }
      sendChange({ rootPath: path });
    });

    $("autostart-toggle").addEventListener("click", async () => {
      if (!page.config) return;
      const next = !page.autostart;
      page.autostart = next;
      draw();
      try {
        await bridge.setAutostart(next);
      } catch {
        page.autostart = !next;
        draw();
        return;
      }
      sendChange({ autostart: next });
    });
  }

  // ---- start ----

  function start() {
    wire();
    bridge.listen("config-changed", () => {
      reloadConfig();
      reloadProblem();
      reloadDescriptions();
    });
    followDescribing();
    bridge.listen("embedding-progress", (e) => {
      const p = e.payload || {};
      page.rebuild = {
        running: true,
        current: Number(p.current) || 0,
        total: Number(p.total) || 0,
        failed: Number(p.failed) || 0,
        done: false,
        error: "",
      };
      draw();
    });
    bridge.listen("embedding-rebuild-complete", () => {
      page.rebuild = {
        running: false,
        current: page.rebuild.total,
        total: page.rebuild.total,
        failed: page.rebuild.failed,
        done: true,
        error: "",
      };
      draw();
    });
    reloadConfig();
    reloadProblem();
    reloadDescriptions();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
