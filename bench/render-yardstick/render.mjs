// The yardstick of `render`: puppeteer-core drives the same Chromium with the same flags over the
// same page (served by `folivane serve`, so under the same policy), waits for the network to be
// idle, reads the title and takes a full-page picture, all with a fresh profile.
// Usage: node render.mjs BROWSER URL PICTURE
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

const [browserPath, url, picture] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), "yardstick-"));
const args = [
  "--disable-gpu", "--no-first-run", "--no-default-browser-check",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--disable-default-apps", "--disable-extensions", "--metrics-recording-only", "--mute-audio",
  "--hide-scrollbars", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
];
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
const browser = await puppeteer.launch({
  executablePath: browserPath, headless: true, pipe: true, userDataDir: profile, args,
  defaultViewport: { width: 1280, height: 800 },
});
try {
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: "networkidle0", timeout: 30000 });
  await page.title();
  await page.screenshot({ path: picture, fullPage: true });
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
