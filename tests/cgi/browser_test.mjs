// The settings page in a real web server (lighttpd, running the built
// tethra.cgi under its three names) and a real browser (headless Chromium).
// The web server runs in a mount namespace of its own with a private
// directory over /opt/tethra/etc, so the program's fixed paths are used as
// shipped.
//
// Environment: TETHRA_CGI_BIN, TETHRA_CGI_PRIVATE_ETC (built programs) and
// TETHRA_ARTIFACTS (where screenshots are kept).

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, "../..");
const web = path.join(source, "web");
const { chromium } = createRequire(path.join(web, "package.json"))("playwright-core");

const cgiBin = requireEnv("TETHRA_CGI_BIN");
const privateEtc = requireEnv("TETHRA_CGI_PRIVATE_ETC");
const artifacts = process.env.TETHRA_ARTIFACTS || path.join(source, "build", "artifacts");

const STORED =
  "TETHRA_LOG_LEVEL=2\n" +
  "TETHRA_ACCEPT_ANYHOST=0\n" +
  "TETHRA_LISTEN=9901\n" +
  "TETHRA_AUTHTOKEN=0011223344556677\n";

let work, etc, docroot, server, browser, base;

function requireEnv(name) {
  const value = process.env[name];
  if (!value) {
    throw new Error(`${name} is not set`);
  }
  return value;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitUntil(condition, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) {
      return;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function settings() {
  return fs.readFileSync(path.join(etc, "settings"), "utf8");
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), "tethra-browser-"));
  etc = path.join(work, "etc");
  docroot = path.join(work, "www");
  fs.mkdirSync(etc);
  fs.writeFileSync(path.join(etc, "settings"), STORED);
  fs.writeFileSync(path.join(etc, "init"), '#!/bin/sh\necho "$*" >> "$(dirname "$0")/restarts"\n', {
    mode: 0o755,
  });
  execFileSync(path.join(web, "make-docroot.sh"), [docroot, cgiBin], { stdio: "inherit" });

  const port = await freePort();
  base = `http://127.0.0.1:${port}/module/tethra`;
  const config = path.join(work, "lighttpd.conf");
  fs.writeFileSync(
    config,
    [
      `server.document-root = "${docroot}"`,
      `server.bind = "127.0.0.1"`,
      `server.port = ${port}`,
      `server.errorlog = "${path.join(work, "lighttpd-error.log")}"`,
      `server.modules = ("mod_cgi")`,
      `server.follow-symlink = "enable"`,
      `cgi.assign = (".cgi" => "")`,
      `mimetype.assign = (`,
      `  ".css" => "text/css; charset=utf-8",`,
      `  ".js" => "text/javascript; charset=utf-8",`,
      `  ".png" => "image/png",`,
      `)`,
      "",
    ].join("\n"),
  );
  server = spawn(privateEtc, [etc, "/usr/sbin/lighttpd", "-D", "-f", config], {
    stdio: ["ignore", "inherit", "inherit"],
  });
  const serverEnded = new Promise((resolve) => server.once("exit", resolve));
  await waitUntil(async () => {
    if (server.exitCode !== null) {
      throw new Error(`lighttpd ended with status ${server.exitCode}`);
    }
    try {
      return (await fetch(`${base}/css/vendri_v2.css`)).ok;
    } catch {
      return false;
    }
  }, "lighttpd to serve");
  server.ended = serverEnded;

  browser = await chromium.launchPersistentContext(path.join(work, "chromium-profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1100, height: 760 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  fs.mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  if (browser) {
    await browser.close();
  }
  if (server && server.exitCode === null) {
    server.kill("SIGTERM");
    await server.ended;
  }
  if (work) {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

// A page that records failed requests, script errors and dialogs.
async function openPage() {
  const page = await browser.newPage();
  page.problems = [];
  page.on("requestfailed", (r) => page.problems.push(`failed: ${r.url()}`));
  page.on("response", (r) => {
    // The browser asks for a site icon of its own accord; there is none.
    if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) {
      page.problems.push(`${r.status()}: ${r.url()}`);
    }
  });
  page.on("pageerror", (e) => page.problems.push(`script error: ${e.message}`));
  page.on("dialog", async (d) => {
    page.problems.push(`dialog: ${d.message()}`);
    await d.dismiss();
  });
  return page;
}

test("the form shows the stored settings and a changed port is saved", async () => {
  fs.writeFileSync(path.join(etc, "settings"), STORED);
  const page = await openPage();
  const response = await page.goto(`${base}/cgi/index.cgi?theme=vendri_v2`);
  assert.equal(response.status(), 200);
  assert.equal(response.headers()["content-type"], "text/html;charset=utf-8");
  assert.equal(await page.title(), "Tethra");
  assert.equal(await page.inputValue("#TETHRA_LISTEN"), "9901");
  assert.equal(await page.inputValue("#TETHRA_ACCEPT_ANYHOST"), "0");
  assert.equal(await page.inputValue("#TETHRA_AUTHTOKEN"), "");
  // The static files resolved: the stylesheet applies and the page script
  // loaded the validation plugin.
  await page.waitForSelector("form#form[data-validation=ready]");
  const sidebarColour = await page.$eval("#sidebar", (e) => getComputedStyle(e).backgroundColor);
  assert.equal(sidebarColour, "rgb(29, 53, 87)");
  await page.screenshot({ path: path.join(artifacts, "settings-form.png"), fullPage: true });

  // Out of range: the page refuses to post it.
  await page.fill("#TETHRA_LISTEN", "70000");
  await page.click("button[type=submit]");
  await page.waitForSelector("label.error[for=TETHRA_LISTEN]");
  assert.match(page.url(), /index\.cgi/);
  assert.equal(settings(), STORED);

  await page.fill("#TETHRA_LISTEN", "9950");
  await page.selectOption("#TETHRA_ACCEPT_ANYHOST", "1");
  const [result] = await Promise.all([
    page.waitForNavigation(),
    page.click("button[type=submit]"),
  ]);
  assert.equal(result.status(), 200);
  assert.match(page.url(), /\/module\/tethra\/cgi\/set\.cgi$/);
  assert.equal(await page.textContent("h4.success"), "Success");
  assert.match(
    await page.textContent("[data-role=collapsible]"),
    /The settings has been saved and the user-module has been restarted\./,
  );
  await page.screenshot({ path: path.join(artifacts, "settings-saved.png"), fullPage: true });

  // The blank token kept the stored one; the start-up script was run.
  assert.equal(
    settings(),
    "TETHRA_LOG_LEVEL=2\nTETHRA_AUTHTOKEN=0011223344556677\nTETHRA_ACCEPT_ANYHOST=1\n" +
      "TETHRA_LISTEN=9950\n",
  );
  assert.equal(fs.readFileSync(path.join(etc, "restarts"), "utf8"), "restart\n");

  // Return leads back to the form, which shows the new values.
  await Promise.all([page.waitForNavigation(), page.click("button[name=return]")]);
  assert.match(page.url(), /index\.cgi\?theme=vendri_v2$/);
  assert.equal(await page.inputValue("#TETHRA_LISTEN"), "9950");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("a theme carrying markup comes back escaped and runs no script", async () => {
  fs.writeFileSync(path.join(etc, "settings"), STORED);
  const page = await openPage();
  const theme = '"><script>window.injected=1;alert(1)</script><b x="';
  await page.goto(`${base}/cgi/index.cgi?theme=${encodeURIComponent(theme)}`);
  assert.equal(await page.inputValue("input[type=hidden][name=theme]"), theme);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.equal(await page.locator("b[x]").count(), 0);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("an unreadable settings file gives status 500 with its message", async () => {
  fs.rmSync(path.join(etc, "settings"));
  const page = await openPage();
  const response = await page.goto(`${base}/cgi/index.cgi`);
  assert.equal(response.status(), 500);
  assert.equal(response.headers()["content-type"], "text/plain;charset=utf-8");
  assert.equal(
    await response.text(),
    "An error occurred while attempting to access /opt/tethra/etc/settings",
  );
  await page.close();
  fs.writeFileSync(path.join(etc, "settings"), STORED);
});

test("every file the manifest names is served", async () => {
  const response = await fetch(`${base}/cgi/manifest.appcache.cgi`);
  assert.equal(response.status, 200);
  assert.equal(response.headers.get("content-type"), "text/cache-manifest");
  const paths = (await response.text()).split("\n").filter((line) => line.startsWith("/"));
  assert.equal(paths.length, 4);
  const origin = new URL(base).origin;
  for (const p of paths) {
    const file = await fetch(origin + p);
    assert.equal(file.status, 200, p);
    assert.ok((await file.text()).length > 500, p);
  }
});
