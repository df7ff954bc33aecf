// A gate a stand-in's answer waits at: `reached` resolves when the answer
// arrives there (the stand-in calls `reach()`), and it goes on once the
// test calls `open()`.
export function gate() {
  let open;
  let reach;
  const shut = new Promise((resolve) => (open = resolve));
  const reached = new Promise((resolve) => (reach = resolve));
  return { shut, open, reached, reach };
}
