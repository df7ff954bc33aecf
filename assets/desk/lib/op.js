// The desk page's calls to the program's operations.

// POSTs `body` as JSON to `url`: the status, and the answer (null when the
// reply holds no JSON).
export async function postJSON(url, body) {
  const r = await fetch(url, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  let answer = null;
  try {
    answer = await r.json();
  } catch {
    // No JSON answer: the status says it.
  }
  return { status: r.status, answer };
}

// A desk operation's answer when it says "ok"; else an Error with its
// "error", or the status when it gave none.
export async function deskCall(op, body) {
  const { status, answer } = await postJSON("/api/apps/" + op, body);
  if (!answer || answer.ok !== true) throw new Error((answer && answer.error) || "HTTP " + status);
  return answer;
}
