// The notice of files the inbox did not take in, against the real program: a file of a type it
// does not take and an empty one dropped into the inbox bring "… were not taken in", which opens
// the list of their names with the program's reasons; the notice follows the inbox as files are
// removed (the open list too) and is gone when none is left. A page opened later shows it at once.

import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launch, newPage, screenshot } from "./lib/browser.mjs";
import { contrastProblems } from "./lib/contrast.mjs";
import { Tavrin } from "./lib/tavrin.mjs";

const WIDE = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };

describe("inbox notice", () => {
  let browser;
  let tavrin;
  let page;

  before(async () => {
    browser = await launch();
    tavrin = await new Tavrin().start();
    await tavrin.waitForLog(/Inbox watcher started/);
    page = await newPage(browser.context, WIDE);
  });

  after(async () => {
    await browser?.close();
    await tavrin?.stop();
  });

  const inbox = (name) => join(tavrin.root, "inbox", name);
  const notice = () => page.locator(".inbox-notice");
  const list = () => page.getByRole("dialog", { name: "Files not taken in" });
  const listed = () =>
    list()
      .locator("li")
      .evaluateAll((items) => items.map((li) => [li.querySelector(".inbox-name").textContent, li.querySelector(".inbox-reason").textContent]));

  it("tells of refused files, lists them with their reasons and follows the inbox until none is left", async () => {
    await page.goto(tavrin.url + "/");
    await page.locator(".status", { hasText: "Idle" }).waitFor();
    assert.equal(await notice().isHidden(), true);

    writeFileSync(inbox("notes.txt"), "a shopping list\n");
    await notice().getByRole("button", { name: "1 file in the inbox was not taken in" }).waitFor({ timeout: 15_000 });
    writeFileSync(inbox("blank.png"), "");
    const button = notice().getByRole("button", { name: "2 files in the inbox were not taken in" });
    await button.waitFor({ timeout: 15_000 });

    await button.click();
    await list().locator("li").nth(1).waitFor();
    assert.deepEqual(await listed(), [
      ["blank.png", "The file is empty · 0 B"],
      ["notes.txt", "Not a type Tavrin takes in (.txt) · 16 B"],
    ]);

    // The open list follows the inbox.
    rmSync(inbox("notes.txt"));
    await page.waitForFunction(() => document.querySelectorAll(".inbox-file-list li").length === 1);
    assert.deepEqual((await listed()).map(([name]) => name), ["blank.png"]);
    assert.equal(await notice().textContent(), "!1 file in the inbox was not taken in");
    await list().getByRole("button", { name: "Close" }).click();
    await list().waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "1 file in the inbox was not taken in");

    // A page opened now tells of it at once.
    await page.reload();
    await notice().getByRole("button", { name: "1 file in the inbox was not taken in" }).waitFor();

    rmSync(inbox("blank.png"));
    await notice().waitFor({ state: "hidden", timeout: 15_000 });
    assert.deepEqual(page.errors, []);
  });

  it("reads well in light and dark, wide and on a phone; screenshots", async () => {
    writeFileSync(inbox("a-rather-long-file-name-from-the-camera-export-2024-05-01.heic.txt"), "x");
    writeFileSync(inbox("empty.jpg"), "");
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [name, viewport] of [["1280x800", WIDE], ["390x844", PHONE]]) {
        await page.setViewportSize(viewport);
        await page.goto(tavrin.url + "/");
        const button = notice().getByRole("button", { name: "2 files in the inbox were not taken in" });
        await button.waitFor({ timeout: 15_000 });
        await screenshot(page, `${scheme}-inbox-notice-${name}`);
        assert.deepEqual(await contrastProblems(page), [], `${scheme} inbox notice ${name}`);
        await button.click();
        await list().locator("li").nth(1).waitFor();
        await screenshot(page, `${scheme}-inbox-list-${name}`);
        assert.deepEqual(await contrastProblems(page), [], `${scheme} inbox list ${name}`);
        await page.keyboard.press("Escape");
        await list().waitFor({ state: "hidden" });
      }
    }
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize(WIDE);
    assert.deepEqual(page.errors, []);
  });
});
