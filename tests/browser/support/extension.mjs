// The extension the program writes, in Debian's chromium: the program
// headless until it has registered Chrome's native host, and a profile that
// loads the extension unpacked with its side panel in a window of its own.
import { spawn } from "node:child_process";
import { chromium } from "playwright-core";

import { programPath } from "./program.mjs";

// Starts the program headless; resolves once it has registered Chrome's host.
export function startHeadless(env) {
  const child = spawn(programPath(), ["--headless"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const exited = new Promise((resolve) => child.once("exit", resolve));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no registration: " + output)), 30000);
    const take = (b) => {
      output += b;
      if (/Chrome: native host .*\n/.test(output)) {
        clearTimeout(timer);
        resolve({ child, exited, output: () => output });
      }
    };
    child.stdout.on("data", take);
    child.stderr.on("data", take);
    child.once("exit", (code) => reject(new Error("the program ended (" + code + "): " + output)));
  });
}

// A profile in `chromeDir` with the unpacked extension, a tab on `url`, and
// the panel in a popup window, so that the page keeps its tab in front.
export async function openWithPanel({ chromeDir, extension, env, url }) {
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  const args = ["--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run", "--disable-quic", "--no-proxy-server",
    "--load-extension=" + extension, "--disable-extensions-except=" + extension];
  if (root) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(chromeDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    chromiumSandbox: !root,
    args,
    env,
    viewport: { width: 1000, height: 700 },
    locale: "en-US",
  });
  let [worker] = context.serviceWorkers();
  if (!worker) worker = await context.waitForEvent("serviceworker");

  const tab = context.pages()[0] || (await context.newPage());
  await tab.goto(url);
  const opened = context.waitForEvent("page");
  await worker.evaluate(() => chrome.windows.create({ url: chrome.runtime.getURL("sidepanel.html"), type: "popup", width: 420, height: 700 }));
  const panel = await opened;
  await panel.setViewportSize({ width: 420, height: 700 });
  return { context, worker, tab, panel };
}
