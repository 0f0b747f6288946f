// The page-capture extension in Debian's chromium, against the real program with an empty
// library and a small web site served here on 127.0.0.1. Each save goes through the extension's
// own code: the function a context-menu click calls (the menus themselves cannot be clicked from
// a test) or the popup's button, and the new asset's record is checked through /api/catalog.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch, newPage, screenshot } from "./lib/browser.mjs";
import { drawPictures } from "./lib/library.mjs";
import { REPO, Tavrin, TOKEN } from "./lib/tavrin.mjs";

const EXTENSION = join(REPO, "packages", "extension", "dist");
const MIB = 1024 * 1024;

/** A one-page PDF with a correct cross-reference table. */
function makePdf() {
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>",
  ];
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) out += `${String(at).padStart(10, "0")} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

function makeVideo(dir) {
  const out = join(dir, "clip.mp4");
  const run = spawnSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "color=c=0x1565c0:s=64x48:d=0.4", "-pix_fmt", "yuv420p", "-c:v", "mpeg4", out]);
  assert.equal(run.status, 0, String(run.stderr));
  return readFileSync(out);
}

/** A one-colour AVIF still of the given size, encoded by ffmpeg (AV1). */
function makeAvif(dir, name, width, height, color) {
  const out = join(dir, name);
  const run = spawnSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", `color=c=${color}:s=${width}x${height}`, "-frames:v", "1", "-c:v", "libaom-av1", "-still-picture", "1", "-cpu-used", "8", "-pix_fmt", "yuv420p", out]);
  assert.equal(run.status, 0, String(run.stderr));
  return readFileSync(out);
}

const DESCRIPTION = "Pictures of the harbour at dawn";
const OG_DESCRIPTION = "Four sizes of one sketch";

/** The test site: pages with the things to save, and the files behind them. */
function startSite(files) {
  const aborted = new Set();
  const requests = new Map();
  const page = (title, head, body) => `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title>${head}</head><body>${body}</body></html>`;
  const pages = {
    "/": page("Harbour sketches", `<meta name="description" content="${DESCRIPTION}">`, `<h1>Harbour</h1><img id="plain" src="/pics/harbour.png">`),
    "/srcset.html": page(
      "Sizes",
      `<meta property="og:description" content="${OG_DESCRIPTION}">`,
      `<img id="sized" src="/pics/s-200.jpg" srcset="/pics/s-200.jpg 200w, /pics/s-800.jpg 800w" sizes="100px">
       <picture><source type="image/avif" srcset="/pics/p-300.avif 300w, /pics/p-900.avif 900w" sizes="100px">
         <source type="image/webp" srcset="/pics/p-400.webp 400w, /pics/p-1200.webp 1200w" sizes="100px">
         <img id="pictured" src="/pics/p-fallback.jpg"></picture>`,
    ),
    "/video.html": page(
      "Clips",
      "",
      `<video id="file" src="/media/clip.mp4" muted></video><video id="stream" muted></video>
       <script>const ms = new MediaSource(); document.getElementById("stream").src = URL.createObjectURL(ms);</script>`,
    ),
    "/links.html": page(
      "Downloads",
      "",
      `<a id="pdf" href="/files/report.pdf">report</a> <a id="huge" href="/files/huge.mp4">huge</a>
       <a id="endless" href="/files/endless">endless</a> <a id="avif" href="/files/photo.avif">avif</a> <a id="jxl" href="/files/photo.jxl">jxl</a>
       <a id="page" href="/">home</a> <a id="forbidden" href="/pics/forbidden.png">forbidden</a>`,
    ),
    "/noext.html": page("No extension", "", `<img id="noext" src="/pics/noext">`),
    "/inline.html": page(
      "Inline pictures",
      "",
      `<img id="data"><img id="blob">
       <script>
         const c = document.createElement("canvas"); c.width = 30; c.height = 20;
         const g = c.getContext("2d"); g.fillStyle = "#c2185b"; g.fillRect(0, 0, 30, 20);
         document.getElementById("data").src = c.toDataURL("image/png");
         c.toBlob((b) => { document.getElementById("blob").src = URL.createObjectURL(b); }, "image/png");
       </script>`,
    ),
    "/shot.html": page("A page to picture", "", `<div style="height:100vh;background:linear-gradient(#0d47a1,#ffb300)"></div>`),
  };
  const server = http.createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    requests.set(path, (requests.get(path) ?? 0) + 1);
    if (pages[path]) {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      return res.end(pages[path]);
    }
    // Given only to the site's own pages (they send their address as the referrer).
    if (path === "/pics/guarded.png" && (req.headers.referer ?? "").startsWith(`http://${req.headers.host}/`)) {
      res.writeHead(200, { "content-type": "image/png" });
      return res.end(files["/pics/harbour.png"].bytes);
    }
    if (path === "/pics/forbidden.png" || path === "/pics/guarded.png") {
      res.writeHead(403, "Forbidden", { "content-type": "text/plain" });
      return res.end("no");
    }
    if (path === "/files/huge.mp4" || path === "/files/endless") {
      // Far more than the program takes; the extension must stop reading long before the end.
      const total = 200 * MIB;
      res.writeHead(200, path === "/files/huge.mp4" ? { "content-type": "video/mp4", "content-length": total } : { "content-type": "video/mp4" });
      const chunk = Buffer.alloc(MIB);
      let sent = 0;
      res.on("close", () => {
        if (sent < total) aborted.add(path);
      });
      const pump = () => {
        while (sent < total && !res.destroyed) {
          sent += chunk.length;
          if (!res.write(chunk)) return res.once("drain", pump);
        }
        if (!res.destroyed) res.end();
      };
      return pump();
    }
    const file = files[path];
    if (!file) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { "content-type": file.type, "content-length": file.bytes.length });
    res.end(file.bytes);
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () => {
      const url = `http://127.0.0.1:${server.address().port}`;
      ok({ url, aborted, requests, close: () => new Promise((done) => server.close(done)), server });
    }),
  );
}

describe("page-capture extension", () => {
  let browser;
  let tavrin;
  let site;
  let worker;
  let scratchDir;
  const seen = new Set();

  before(async () => {
    assert.ok(existsSync(join(EXTENSION, "manifest.json")), `the extension is not built in ${EXTENSION}`);
    scratchDir = mkdtempSync(join(tmpdir(), "tavrin-extension-"));
    tavrin = await new Tavrin().start();
    browser = await launch({ extension: EXTENSION });
    worker = browser.context.serviceWorkers()[0] ?? (await browser.context.waitForEvent("serviceworker", { timeout: 20_000 }));

    const draw = await newPage(browser.context);
    const [harbour, s200, s800, p400, p1200, fallback, noext] = await drawPictures(draw, [
      { width: 120, height: 90, color: "#00695c", type: "image/png" },
      { width: 200, height: 100, color: "#6d4c41", type: "image/jpeg" },
      { width: 800, height: 400, color: "#6d4c41", type: "image/jpeg" },
      { width: 400, height: 300, color: "#283593", type: "image/webp" },
      { width: 1200, height: 900, color: "#283593", type: "image/webp" },
      { width: 50, height: 50, color: "#9e9e9e", type: "image/jpeg" },
      { width: 64, height: 32, color: "#f57f17", type: "image/jpeg" },
    ]);
    await draw.close();
    // A JPEG XL codestream's signature and a few bytes: a type the library does not take.
    const jxl = Buffer.concat([Buffer.from([0xff, 0x0a, 0xfa, 0x1f]), Buffer.alloc(60)]);
    site = await startSite({
      "/pics/harbour.png": { type: "image/png", bytes: harbour },
      "/pics/s-200.jpg": { type: "image/jpeg", bytes: s200 },
      "/pics/s-800.jpg": { type: "image/jpeg", bytes: s800 },
      "/pics/p-400.webp": { type: "image/webp", bytes: p400 },
      "/pics/p-1200.webp": { type: "image/webp", bytes: p1200 },
      "/pics/p-300.avif": { type: "image/avif", bytes: makeAvif(scratchDir, "p-300.avif", 300, 200, "0x2e7d32") },
      "/pics/p-900.avif": { type: "image/avif", bytes: makeAvif(scratchDir, "p-900.avif", 900, 600, "0x2e7d32") },
      "/pics/p-fallback.jpg": { type: "image/jpeg", bytes: fallback },
      // Served as "some bytes": only the bytes tell it is a JPEG.
      "/pics/noext": { type: "application/octet-stream", bytes: noext },
      "/files/report.pdf": { type: "application/pdf", bytes: makePdf() },
      "/files/photo.avif": { type: "image/avif", bytes: makeAvif(scratchDir, "photo.avif", 160, 120, "0xad1457") },
      "/files/photo.jxl": { type: "image/jxl", bytes: jxl },
      "/media/clip.mp4": { type: "video/mp4", bytes: makeVideo(scratchDir) },
    });

    // The port is set the way a user sets it: in the options page.
    const options = await newPage(browser.context);
    await options.goto(`${extensionUrl()}/options.html`);
    assert.equal(await options.inputValue("#port"), "3210");
    // The page first reports on the port it shows; wait for that before changing it.
    await options.locator("#result:is([data-state=ok], [data-state=down])").waitFor();
    await options.fill("#port", String(tavrin.config.port));
    await options.click("button[type=submit]");
    await options.locator("#result-text", { hasText: "Connected to Tavrin — 0 assets" }).waitFor();
    assert.equal(await worker.evaluate(async () => (await chrome.storage.local.get("port")).port), tavrin.config.port);
    await screenshot(options, "extension-options");
    await options.close();

    // Every notification the extension raises is also recorded here.
    await worker.evaluate(() => {
      self.shown = [];
      const create = chrome.notifications.create.bind(chrome.notifications);
      chrome.notifications.create = (id, options, callback) => {
        self.shown.push(options);
        return create(id, options, callback);
      };
    });
  });

  after(async () => {
    await browser?.close();
    await tavrin?.stop();
    await site?.close();
    if (scratchDir) rmSync(scratchDir, { recursive: true, force: true });
  });

  function extensionUrl() {
    return `chrome-extension://${new URL(worker.url()).host}`;
  }

  async function open(path) {
    const page = await newPage(browser.context);
    await page.goto(site.url + path);
    await page.bringToFront();
    return page;
  }

  /** What a context-menu click on `page` with these details does (the browser passes the tab). */
  function menuClick(page, info) {
    return worker.evaluate(
      async ({ url, info }) => {
        const tab = (await chrome.tabs.query({})).find((t) => t.url === url);
        return self.tavrin.onMenuClick({ editable: false, frameId: 0, pageUrl: url, ...info }, tab);
      },
      { url: page.url(), info },
    );
  }

  const notifications = () => worker.evaluate(() => self.shown.splice(0));

  /** The one asset added since the last call, once the program has catalogued it. */
  async function newAsset() {
    const deadline = Date.now() + 30_000;
    for (;;) {
      const { body } = await tavrin.api("GET", "/api/catalog");
      const fresh = body.assets.filter((a) => !seen.has(a.id));
      if (fresh.length > 0) {
        assert.equal(fresh.length, 1, `more than one new asset: ${fresh.map((a) => a.originalName)}`);
        seen.add(fresh[0].id);
        return fresh[0];
      }
      if (Date.now() > deadline) throw new Error(`no new asset; inbox: ${readdirSync(join(tavrin.root, "inbox"))}\n${tavrin.tail()}`);
      await new Promise((ok) => setTimeout(ok, 100));
    }
  }

  /** Once the program has nothing left to process, the catalog holds only the assets already
   * seen and nothing waits in the inbox. */
  async function nothingNew() {
    for (let i = 0; (await tavrin.api("GET", "/api/status")).body.processing; i++) {
      assert.ok(i < 300, "the program kept processing");
      await new Promise((ok) => setTimeout(ok, 100));
    }
    const { body } = await tavrin.api("GET", "/api/catalog");
    assert.deepEqual(body.assets.filter((a) => !seen.has(a.id)).map((a) => a.originalName), []);
    assert.deepEqual(readdirSync(join(tavrin.root, "inbox")), []);
  }

  it("saves an image with the page's title, address and description", async () => {
    const page = await open("/");
    const outcome = await menuClick(page, { menuItemId: "save-image", mediaType: "image", srcUrl: `${site.url}/pics/harbour.png` });
    assert.equal(outcome.state, "saved", JSON.stringify(outcome));
    const asset = await newAsset();
    assert.deepEqual(
      {
        type: asset.type,
        mimeType: asset.mimeType,
        originalName: asset.originalName,
        sourceUrl: asset.sourceUrl,
        sourceDomain: asset.sourceDomain,
        pageUrl: asset.pageUrl,
        pageTitle: asset.pageTitle,
        description: asset.description,
        width: asset.width,
        height: asset.height,
      },
      {
        type: "image",
        mimeType: "image/png",
        originalName: "harbour.png",
        sourceUrl: `${site.url}/pics/harbour.png`,
        sourceDomain: "127.0.0.1",
        pageUrl: `${site.url}/`,
        pageTitle: "Harbour sketches",
        description: DESCRIPTION,
        width: 120,
        height: 90,
      },
    );
    assert.ok(asset.fileName.endsWith(".png"));
    await page.close();
  });

  it("saves the largest picture of a srcset and of a <picture>, staying in its AVIF source", async () => {
    const page = await open("/srcset.html");
    await page.waitForFunction(() => [...document.images].every((i) => i.currentSrc));
    const shown = await page.$eval("#sized", (i) => i.currentSrc);
    assert.equal(shown, `${site.url}/pics/s-200.jpg`);
    assert.equal((await menuClick(page, { menuItemId: "save-image", mediaType: "image", srcUrl: shown })).state, "saved");
    let asset = await newAsset();
    assert.deepEqual([asset.originalName, asset.sourceUrl, asset.width, asset.description], ["s-800.jpg", `${site.url}/pics/s-800.jpg`, 800, OG_DESCRIPTION]);

    // The browser shows the small AVIF; the larger AVIF is saved, not the WebP of the next source.
    const pictured = await page.$eval("#pictured", (i) => i.currentSrc);
    assert.equal(pictured, `${site.url}/pics/p-300.avif`);
    assert.equal((await menuClick(page, { menuItemId: "save-image", mediaType: "image", srcUrl: pictured })).state, "saved");
    asset = await newAsset();
    assert.deepEqual([asset.type, asset.originalName, asset.mimeType, asset.width, asset.height], ["image", "p-900.avif", "image/avif", 900, 600]);
    assert.ok(asset.fileName.endsWith(".avif"));
    await page.close();
  });

  it("names a picture whose address has no extension by its bytes", async () => {
    const page = await open("/noext.html");
    assert.equal((await menuClick(page, { menuItemId: "save-image", mediaType: "image", srcUrl: `${site.url}/pics/noext` })).state, "saved");
    const asset = await newAsset();
    assert.deepEqual([asset.type, asset.originalName, asset.mimeType, asset.width, asset.sourceUrl], ["image", "noext.jpg", "image/jpeg", 64, `${site.url}/pics/noext`]);
    assert.ok(asset.fileName.endsWith(".jpg"));
    await page.close();
  });

  it("saves the bytes of data: and blob: pictures", async () => {
    const page = await open("/inline.html");
    await page.waitForFunction(() => document.getElementById("blob").src.startsWith("blob:"));
    for (const id of ["data", "blob"]) {
      const src = await page.$eval(`#${id}`, (i) => i.currentSrc || i.src);
      assert.equal((await menuClick(page, { menuItemId: "save-image", mediaType: "image", srcUrl: src })).state, "saved", id);
      const asset = await newAsset();
      assert.deepEqual(
        [asset.type, asset.originalName, asset.mimeType, asset.width, asset.height, asset.sourceUrl, asset.pageTitle],
        ["image", "image.png", "image/png", 30, 20, `${site.url}/inline.html`, "Inline pictures"],
        id,
      );
    }
    await page.close();
  });

  it("saves a video played from a file, and explains a streamed one", async () => {
    const page = await open("/video.html");
    await page.waitForFunction(() => document.getElementById("stream").src.startsWith("blob:"));
    assert.equal((await menuClick(page, { menuItemId: "save-video", mediaType: "video", srcUrl: `${site.url}/media/clip.mp4` })).state, "saved");
    const asset = await newAsset();
    assert.deepEqual([asset.type, asset.mimeType, asset.originalName, asset.sourceUrl, asset.pageTitle], ["video", "video/mp4", "clip.mp4", `${site.url}/media/clip.mp4`, "Clips"]);

    const stream = await page.$eval("#stream", (v) => v.src);
    assert.equal((await menuClick(page, { menuItemId: "save-video", mediaType: "video", srcUrl: stream })).state, "failed");
    assert.deepEqual(await notifications(), [
      { type: "basic", iconUrl: `${extensionUrl()}/icons/icon-128.png`, priority: 1, title: "This video cannot be saved", message: "It is streamed in pieces (Media Source), not played from one file." },
    ]);
    await nothingNew();
    await page.close();
  });

  it("saves a linked PDF", async () => {
    const page = await open("/links.html");
    assert.equal((await menuClick(page, { menuItemId: "save-link", linkUrl: `${site.url}/files/report.pdf` })).state, "saved");
    const asset = await newAsset();
    assert.deepEqual([asset.type, asset.mimeType, asset.originalName, asset.sourceUrl, asset.pageUrl], ["pdf", "application/pdf", "report.pdf", `${site.url}/files/report.pdf`, `${site.url}/links.html`]);
    assert.ok(existsSync(join(tavrin.root, "thumbnails", `${asset.id}_thumb.jpg`)), "the PDF got its thumbnail");
    await page.close();
  });

  it("saves a linked AVIF picture", async () => {
    const page = await open("/links.html");
    const outcome = await menuClick(page, { menuItemId: "save-link", linkUrl: `${site.url}/files/photo.avif` });
    assert.equal(outcome.state, "saved", JSON.stringify(outcome));
    const asset = await newAsset();
    assert.deepEqual(
      [asset.type, asset.mimeType, asset.originalName, asset.sourceUrl, asset.pageUrl, asset.width, asset.height],
      ["image", "image/avif", "photo.avif", `${site.url}/files/photo.avif`, `${site.url}/links.html`, 160, 120],
    );
    assert.ok(asset.fileName.endsWith(".avif"));
    assert.ok(existsSync(join(tavrin.root, "thumbnails", `${asset.id}_thumb.jpg`)), "the AVIF picture got its thumbnail");
    assert.deepEqual(await notifications(), []);
    await page.close();
  });

  it("saves a picture of the visible page as a website from the popup's button", async () => {
    const page = await open("/shot.html");
    const outcome = await worker.evaluate(async (url) => {
      const tab = (await chrome.tabs.query({})).find((t) => t.url === url);
      return self.tavrin.savePageOfTab(tab.id);
    }, page.url());
    assert.equal(outcome.state, "saved", JSON.stringify(outcome));
    const asset = await newAsset();
    assert.deepEqual(
      [asset.type, asset.mimeType, asset.originalName, asset.sourceUrl, asset.pageUrl, asset.pageTitle, asset.width, asset.height],
      ["website", "image/png", "A page to picture.png", `${site.url}/shot.html`, `${site.url}/shot.html`, "A page to picture", 1280, 800],
    );
    // The library made its website crop: a thumbnail exists, and the picture's colours are the page's.
    assert.ok(existsSync(join(tavrin.root, "thumbnails", `${asset.id}_thumb.jpg`)));
    assert.ok(asset.colorPalette.length > 0);
    await page.close();
  });

  it("saves once when the same item is asked for twice at once", async () => {
    const page = await open("/");
    const fetchedBefore = site.requests.get("/pics/harbour.png");
    const click = () => menuClick(page, { menuItemId: "save-image", mediaType: "image", srcUrl: `${site.url}/pics/harbour.png` });
    const outcomes = await Promise.all([click(), click()]);
    assert.deepEqual(outcomes.map((o) => o.state).sort(), ["ignored", "saved"]);
    assert.equal((await click()).state, "ignored", "a click right after the save");
    const asset = await newAsset();
    assert.equal(asset.originalName, "harbour.png");
    assert.equal(site.requests.get("/pics/harbour.png"), fetchedBefore + 1, "the picture was fetched once");
    await nothingNew();
    await page.close();
  });

  it("tells what it could not save, each with its reason, and saves nothing", async () => {
    const page = await open("/links.html");
    const host = new URL(site.url).host;
    const cases = [
      ["forbidden", { menuItemId: "save-image", mediaType: "image", srcUrl: `${site.url}/pics/forbidden.png` }, "The site refused the file", `${host} answered 403 Forbidden.`],
      ["huge", { menuItemId: "save-link", linkUrl: `${site.url}/files/huge.mp4` }, "Too large for Tavrin", "huge.mp4 is 200 MB; Tavrin takes at most 50 MB in one save."],
      ["endless", { menuItemId: "save-link", linkUrl: `${site.url}/files/endless` }, "Too large for Tavrin", "endless is larger than the 50 MB Tavrin takes in one save."],
      [
        "jxl",
        { menuItemId: "save-link", linkUrl: `${site.url}/files/photo.jxl` },
        "Tavrin does not take this file",
        "photo.jxl is a JPEG XL picture. Tavrin takes pictures (JPEG, PNG, GIF, WebP, AVIF, HEIC, TIFF, BMP), SVG drawings, videos (MP4, WebM, MOV, MKV, AVI) and PDF documents.",
      ],
      ["page", { menuItemId: "save-link", linkUrl: `${site.url}/` }, "Tavrin does not take this file", `The link leads to a web page, not a file: ${site.url}/`],
    ];
    for (const [what, info, title, message] of cases) {
      const outcome = await menuClick(page, info);
      assert.equal(outcome.state, "failed", what);
      const shown = await notifications();
      assert.deepEqual(shown.map((n) => [n.title, n.message]), [[title, message]], what);
    }
    // Neither large file was downloaded to its end.
    assert.deepEqual([...site.aborted].sort(), ["/files/endless", "/files/huge.mp4"]);
    await nothingNew();
    await page.close();
  });

  it("asks the page for a file the site refuses to the extension but gives to its own pages", async () => {
    const page = await open("/");
    const outcome = await menuClick(page, { menuItemId: "save-image", mediaType: "image", srcUrl: `${site.url}/pics/guarded.png` });
    assert.equal(outcome.state, "saved", JSON.stringify(outcome));
    const asset = await newAsset();
    assert.deepEqual([asset.originalName, asset.mimeType, asset.sourceUrl, asset.width], ["guarded.png", "image/png", `${site.url}/pics/guarded.png`, 120]);
    assert.deepEqual(await notifications(), []);
    await page.close();
  });

  it("registers again when its token is refused, and saves", async () => {
    await worker.evaluate(() => chrome.storage.session.set({ token: "a-token-from-another-start" }));
    const page = await open("/noext.html");
    assert.equal((await menuClick(page, { menuItemId: "save-image", mediaType: "image", srcUrl: `${site.url}/pics/noext` })).state, "saved");
    assert.equal((await newAsset()).originalName, "noext.jpg");
    assert.equal(await worker.evaluate(async () => (await chrome.storage.session.get("token")).token), TOKEN);
    await page.close();
  });

  it("shows the connection and the recent saves in the popup, then that the program is gone", async () => {
    const popup = await newPage(browser.context, { width: 340, height: 560 });
    await popup.goto(`${extensionUrl()}/popup.html`);
    const count = (await tavrin.api("GET", "/api/catalog")).body.assets.length;
    assert.equal(count, seen.size);
    await popup.locator("#status[data-state=ok]").waitFor();
    assert.equal(await popup.textContent("#status-text"), `Connected to Tavrin — ${count} assets`);
    assert.equal(await popup.getAttribute("#dashboard", "href"), `http://localhost:${tavrin.config.port}/`);
    const rows = await popup.$$eval("#saves li", (lis) => lis.map((li) => [li.querySelector(".name").textContent, li.dataset.state]));
    assert.deepEqual(rows[0], ["noext.jpg", "saved"]);
    assert.ok(rows.some(([name, state]) => name === "photo.jxl" && state === "failed"), JSON.stringify(rows));
    await screenshot(popup, "extension-popup-connected");

    await tavrin.stop();
    await popup.reload();
    await popup.locator("#status[data-state=down]").waitFor();
    assert.equal(await popup.textContent("#status-text"), "Tavrin is not running");
    assert.equal(await popup.isVisible("#hint"), true);
    await screenshot(popup, "extension-popup-not-running");
    await popup.close();

    // A save while the program is stopped is refused at once, with the notification.
    const page = await open("/");
    const outcome = await menuClick(page, { menuItemId: "save-image", mediaType: "image", srcUrl: `${site.url}/pics/harbour.png` });
    assert.equal(outcome.state, "failed");
    assert.deepEqual((await notifications()).map((n) => [n.title, n.message]), [
      ["Tavrin is not running", `Start Tavrin, then save again. Nothing answered on port ${tavrin.config.port}.`],
    ]);
    await page.close();
  });
});
