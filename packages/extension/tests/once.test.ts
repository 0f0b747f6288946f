import assert from "node:assert/strict";
import { it } from "node:test";
import { OnceGuard } from "../src/once";

it("lets one of two clicks on the same thing through, and the same thing again later", () => {
  let now = 1000;
  const guard = new OnceGuard(3000, () => now);
  assert.equal(guard.begin("image a"), true);
  assert.equal(guard.begin("image a"), false, "a second click while the first saves");
  assert.equal(guard.begin("image b"), true, "another item is not held up");
  guard.end("image a", true);
  now += 2999;
  assert.equal(guard.begin("image a"), false, "a click right after the save");
  now += 1;
  assert.equal(guard.begin("image a"), true, "a deliberate save later");
});

it("lets a failed save be tried again at once", () => {
  const guard = new OnceGuard(3000, () => 0);
  assert.equal(guard.begin("k"), true);
  guard.end("k", false);
  assert.equal(guard.begin("k"), true);
});
