// A click on the toolbar icon opens the side panel (and gives it the tab in
// front for reading). Set on install and at every start of the worker.
function openOnClick() {
  chrome.sidePanel.setPanelBehavior({ openPanelOnActionClick: true }).catch(() => {});
}

chrome.runtime.onInstalled.addListener(openOnClick);
chrome.runtime.onStartup.addListener(openOnClick);
openOnClick();
