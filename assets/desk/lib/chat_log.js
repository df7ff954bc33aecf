// The log of a chat panel: `state.chat` holds its entries and
// `state.writing` the answer still streaming in; `view(entry)` draws an
// entry as a list item of `list`, `shown(words)` what of a streaming answer
// shows.
export function chatLog(list, state, view, shown = (words) => words) {
  const scroll = () => {
    list.scrollTop = list.scrollHeight;
  };
  function render() {
    list.replaceChildren(...state.chat.map(view));
    scroll();
  }
  function addEntry(e) {
    state.chat.push(e);
    list.append(view(e));
    scroll();
  }
  function addDelta(piece) {
    if (!state.writing) {
      state.writing = { entry: { role: "ai", text: "" } };
      state.chat.push(state.writing.entry);
      state.writing.li = view(state.writing.entry);
      list.append(state.writing.li);
    }
    state.writing.entry.text += piece;
    state.writing.li.textContent = shown(state.writing.entry.text);
    scroll();
  }
  return { render, addEntry, addDelta };
}

// Adds `piece` to the answer still streaming in (`state.writing`), begun
// with `addEntry(entry)`, which gives the entry's list item, when none is.
export function streamAnswer(state, addEntry, piece) {
  if (!state.writing) {
    const entry = { role: "ai", text: "" };
    state.writing = { entry, li: addEntry(entry) };
  }
  state.writing.entry.text += piece;
  state.writing.li.textContent = state.writing.entry.text;
}
