// Dashboard benchmarks, each printed beside its anchor and the ratio:
//  - time from navigation to the first screenful of thumbnails painted, with 10,000 assets
//    (TAVRIN_WEB_ASSETS sets another number), against a bare page on the same server that only
//    registers, fetches and parses the catalog and paints the same number of thumbnails (the
//    floor any dashboard pays);
//  - a file dropped into the inbox while the dashboard is open: the time until its card shows,
//    against the time until the program's change feed announces it (its catalog write done);
//  - the bundle's gzip size against its budget of 60 kB.
// Runs the program given by TAVRIN_BIN (default: the bench build) with a temporary library.

import { readdirSync, readFileSync, renameSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { launch, newPage } from "../../tests/browser/lib/browser.mjs";
import { drawPictures, seedLargeLibrary } from "../../tests/browser/lib/library.mjs";
import { REPO, Tavrin } from "../../tests/browser/lib/tavrin.mjs";

const N = Number(process.env.TAVRIN_WEB_ASSETS ?? 10_000);
const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const BUNDLE_BUDGET = 60 * 1024;
const PAINT_GOAL_MS = 1500;

process.env.TAVRIN_BIN ??= join(REPO, "build", "bench", "tavrin");

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function bundleGzipBytes() {
  const dist = join(REPO, "packages", "web", "dist");
  let total = 0;
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (/\.(js|css|html)$/.test(name)) total += gzipSync(readFileSync(p), { level: 9 }).length;
    }
  };
  walk(dist);
  return total;
}

async function uncachedPage(context) {
  const page = await newPage(context, { width: 1280, height: 800 });
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
  return page;
}

/** The dashboard: navigation start to its "first thumbnails painted" mark. */
async function dashboardRun(context, url) {
  const page = await uncachedPage(context);
  await page.goto(url + "/");
  await page.waitForFunction(() => performance.getEntriesByName("tavrin:first-thumbnails").length > 0, null, {
    timeout: 60_000,
  });
  const r = await page.evaluate(() => ({
    ms: performance.getEntriesByName("tavrin:first-thumbnails")[0].startTime,
    // Where the time went: the catalog's last byte received, the catalog parsed and shown.
    fetched: performance.getEntriesByType("resource").find((e) => e.name.endsWith("/api/catalog"))?.responseEnd ?? NaN,
    parsed: performance.getEntriesByName("tavrin:catalog-loaded")[0]?.startTime ?? NaN,
    thumbs: [...document.querySelectorAll(".card img")].filter((img) => {
      const b = img.getBoundingClientRect();
      return b.top < innerHeight && b.bottom > 0;
    }).length,
  }));
  await page.close();
  return r;
}

/** The anchor: the same work with no dashboard at all, from a navigation to a tiny page. */
async function anchorRun(context, url, thumbs) {
  const page = await uncachedPage(context);
  await page.goto(url + "/api/health");
  const ms = await page.evaluate(async (count) => {
    const { token } = await (await fetch("/api/register")).json();
    const catalog = await (await fetch("/api/catalog", { headers: { Authorization: `Bearer ${token}` } })).json();
    const newest = catalog.assets.slice(-count).reverse();
    await Promise.all(
      newest.map(
        (a) =>
          new Promise((ok) => {
            const img = new Image();
            img.width = 190;
            img.onload = img.onerror = ok;
            img.src = `/api/assets/${a.id}/thumbnail`;
            document.body.append(img);
          }),
      ),
    );
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    return performance.now();
  }, thumbs);
  await page.close();
  return ms;
}

/**
 * Files dropped into the inbox one at a time while the dashboard is open, each timed in the page
 * from the asset-added event on a change feed of the page's own to its card in the grid.
 */
async function dropRuns(context, tavrin, picture, runs) {
  const page = await newPage(context, { width: 1280, height: 800 });
  await page.goto(tavrin.url + "/");
  await page.waitForFunction(() => performance.getEntriesByName("tavrin:first-thumbnails").length > 0, null, {
    timeout: 60_000,
  });
  await page.evaluate(async () => {
    window.dropSeen = {};
    const note = (name, what) => ((window.dropSeen[name] ??= {})[what] ??= performance.now());
    const { token } = await (await fetch("/api/register")).json();
    const feed = await fetch("/api/events", { headers: { Authorization: `Bearer ${token}` } });
    const reader = feed.body.getReader();
    const text = new TextDecoder();
    (async () => {
      let tail = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        tail += text.decode(value, { stream: true });
        for (const m of tail.matchAll(/event: asset-added\ndata: [^\n]*"originalName":"(drop-\d+\.jpg)"/g)) note(m[1], "event");
        tail = tail.slice(-4096);
      }
    })();
    new MutationObserver(() => {
      for (const card of document.querySelectorAll(".card")) {
        const m = /drop-\d+\.jpg/.exec(card.textContent ?? "");
        if (m) note(m[0], "card");
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
  const cardMs = [];
  const eventMs = [];
  for (let i = 0; i < runs; i++) {
    const name = `drop-${i}.jpg`;
    const part = join(tavrin.root, `${name}.part`);
    writeFileSync(part, picture);
    const dropped = await page.evaluate(() => performance.now());
    renameSync(part, join(tavrin.root, "inbox", name));
    await page.waitForFunction((n) => window.dropSeen[n]?.card && window.dropSeen[n]?.event, name, { timeout: 60_000 });
    const seen = await page.evaluate((n) => window.dropSeen[n], name);
    cardMs.push(seen.card - dropped);
    eventMs.push(seen.event - dropped);
  }
  await page.close();
  return { card: median(cardMs), event: median(eventMs), after: median(cardMs.map((c, i) => c - eventMs[i])) };
}

const browser = await launch();
let tavrin;
try {
  const scratch = await newPage(browser.context);
  const [thumb] = await drawPictures(scratch, [{ width: 400, height: 300, color: "#455a64", type: "image/jpeg" }]);
  await scratch.close();
  tavrin = await new Tavrin({ seed: (root) => seedLargeLibrary(root, N, thumb) }).start();

  // One warm-up of each, then alternate so both see the same machine load.
  const first = await dashboardRun(browser.context, tavrin.url);
  await anchorRun(browser.context, tavrin.url, first.thumbs);
  const dash = [];
  const fetched = [];
  const parsed = [];
  const anchor = [];
  for (let i = 0; i < RUNS; i++) {
    const run = await dashboardRun(browser.context, tavrin.url);
    dash.push(run.ms);
    fetched.push(run.fetched);
    parsed.push(run.parsed);
    anchor.push(await anchorRun(browser.context, tavrin.url, first.thumbs));
  }
  const d = median(dash);
  const a = median(anchor);
  console.log(
    `web first thumbnails painted (${N.toLocaleString("en-US")} assets, ${first.thumbs} thumbnails, median of ${RUNS}): ` +
      `${d.toFixed(0)} ms; anchor bare fetch+paint ${a.toFixed(0)} ms; ratio ${(d / a).toFixed(2)} (goal <= ${PAINT_GOAL_MS} ms)`,
  );
  console.log(
    `web first paint breakdown (medians): catalog received ${median(fetched).toFixed(0)} ms, ` +
      `parsed and shown ${median(parsed).toFixed(0)} ms, thumbnails painted ${d.toFixed(0)} ms`,
  );

  const drop = await dropRuns(browser.context, tavrin, thumb, 5);
  console.log(
    `web dropped file to its card (${N.toLocaleString("en-US")} assets, median of 5): ${drop.card.toFixed(0)} ms; ` +
      `anchor the feed's asset-added ${drop.event.toFixed(0)} ms; ratio ${(drop.card / drop.event).toFixed(2)}; ` +
      `card after the write ${drop.after.toFixed(0)} ms (goal <= 1000 ms)`,
  );
} finally {
  await browser.close();
  await tavrin?.stop();
}

const gz = bundleGzipBytes();
console.log(
  `web bundle gzip: ${(gz / 1024).toFixed(1)} kB; anchor budget ${(BUNDLE_BUDGET / 1024).toFixed(0)} kB; ratio ${(gz / BUNDLE_BUDGET).toFixed(2)}`,
);
