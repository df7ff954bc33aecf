import { defaultPort } from "./logic.js";
import { t, translate } from "./i18n.js";

const allSites = { origins: ["<all_urls>"] };
const portInput = document.getElementById("port");

async function showAllSites() {
  const given = await chrome.permissions.contains(allSites);
  document.getElementById("allState").textContent = t(given ? "allSitesGiven" : "allSitesNotGiven");
  document.getElementById("all").disabled = given;
}

document.getElementById("save").addEventListener("click", async () => {
  const port = Number(portInput.value);
  const saved = document.getElementById("saved");
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    saved.textContent = t("badPort");
    return;
  }
  await chrome.storage.sync.set({ hubPort: port });
  saved.textContent = t("savedPort", { port });
});

document.getElementById("all").addEventListener("click", async () => {
  await chrome.permissions.request(allSites).catch(() => false);
  showAllSites();
});

translate();
chrome.storage.sync.get({ hubPort: defaultPort }).then((v) => (portInput.value = v.hubPort));
showAllSites();
