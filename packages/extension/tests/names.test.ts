import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { typeForExtension } from "../src/file_types";
import { addressName, dispositionName, nameWithExtension, safeName } from "../src/names";

const jpg = typeForExtension("jpg")!;
const png = typeForExtension("png")!;

describe("nameWithExtension", () => {
  const cases: [string, string, string, string][] = [
    // candidate, fallback, type extension, expected
    ["photo.jpg", "x", "jpg", "photo.jpg"],
    ["photo.JPEG", "x", "jpg", "photo.JPEG"],
    ["photo.png", "x", "jpg", "photo.jpg"],
    ["photo", "x", "png", "photo.png"],
    ["download.php", "x", "jpg", "download.php.jpg"],
    ["v1.2", "x", "png", "v1.2.png"],
    ["", "image", "png", "image.png"],
    ["", "", "png", "item.png"],
    ["...", "page", "png", "page.png"],
    ['a/b\\c:"d"?.gif', "x", "png", "a_b_c_d_.png"],
  ];
  for (const [candidate, fallback, ext, expected] of cases) {
    it(`${JSON.stringify(candidate)} as ${ext} → ${expected}`, () => {
      assert.equal(nameWithExtension(candidate, fallback, typeForExtension(ext)!), expected);
    });
  }
  it("shortens a long name but keeps its extension", () => {
    const name = nameWithExtension("x".repeat(300) + ".png", "", png);
    assert.equal(name.length, 120);
    assert.ok(name.endsWith("x.png"));
  });
});

describe("names from responses and addresses", () => {
  it("prefers filename* and decodes it", () => {
    assert.equal(dispositionName(`attachment; filename="plain.jpg"; filename*=UTF-8''caf%C3%A9%20menu.pdf`), "café menu.pdf");
  });
  it("reads a quoted filename with escapes, and an unquoted one", () => {
    assert.equal(dispositionName('inline; filename="say \\"hi\\".png"'), 'say "hi".png');
    assert.equal(dispositionName("attachment; filename=report.pdf; size=3"), "report.pdf");
    assert.equal(dispositionName("inline"), "");
    assert.equal(dispositionName(null), "");
  });
  it("takes the decoded last path segment of web addresses only", () => {
    assert.equal(addressName("https://a.test/pics/Big%20Sky.jpg?w=400"), "Big Sky.jpg");
    assert.equal(addressName("https://a.test/"), "");
    assert.equal(addressName("data:image/png;base64,AAAA"), "");
    assert.equal(addressName("https://a.test/bad%E0%A4%A.png"), "bad%E0%A4%A.png");
  });
  it("makes names safe", () => {
    assert.equal(safeName("  .hidden\tname\n "), "hidden name");
    assert.equal(jpg.mime, "image/jpeg");
  });
});
