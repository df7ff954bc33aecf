// The browser's storage for the desk's small choices. Without storage (a
// private window, a locked-down browser) a choice lasts while the page is open.

export function stored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

// An empty value forgets the key.
export function store(key, value) {
  try {
    if (value) localStorage.setItem(key, value);
    else localStorage.removeItem(key);
  } catch {
    // Nothing kept: the page goes on without it.
  }
}

// The same for what lasts as long as the tab does, through its reloads.
export function tabStored(key) {
  try {
    return sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

export function tabStore(key, value) {
  try {
    if (value) sessionStorage.setItem(key, value);
    else sessionStorage.removeItem(key);
  } catch {
    // Nothing kept: a reload forgets it.
  }
}
