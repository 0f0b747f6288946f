// Text contrast of a page as axe-core measures it (WCAG AA: 4.5:1 for ordinary text, 3:1 for
// large text): the offending texts with their measured ratios, so a failure says what to fix.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export async function contrastProblems(page) {
  // Evaluated by the test driver, so a page's own script policy does not stop it.
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { runOnly: ["color-contrast"], resultTypes: ["violations"] });
    return result.violations.flatMap((v) =>
      v.nodes.map((n) => `${n.target.join(" ")}: ${n.any.map((a) => a.message).join("; ")}`),
    );
  });
}
