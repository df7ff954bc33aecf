// The desk's code editor: CodeMirror 6 with the languages the desk shows,
// bundled by scripts/build-editor into assets/desk/codemirror.min.js.
import { EditorState, Compartment } from "@codemirror/state";
import {
  EditorView, keymap, lineNumbers, highlightActiveLine, highlightActiveLineGutter, drawSelection,
} from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import {
  foldGutter, foldKeymap, indentOnInput, bracketMatching, syntaxHighlighting, defaultHighlightStyle,
} from "@codemirror/language";
import { searchKeymap, highlightSelectionMatches } from "@codemirror/search";
import { oneDarkHighlight } from "./dark.mjs";
import { javascript } from "@codemirror/lang-javascript";
import { html } from "@codemirror/lang-html";
import { css } from "@codemirror/lang-css";
import { json } from "@codemirror/lang-json";
import { python } from "@codemirror/lang-python";
import { markdown } from "@codemirror/lang-markdown";
import { cpp } from "@codemirror/lang-cpp";

const LANGS = { javascript, html, css, json, python, markdown, cpp };

// An editor in `parent` holding `text`. `lang` is one of the keys above (or
// empty for none); `onSave` runs on Ctrl+S / Cmd+S.
export function makeEditor({ parent, text = "", lang = "", readOnly = false, wrap = false, dark = false, onSave = null }) {
  const ro = new Compartment();
  const wr = new Compartment();
  const look = new Compartment();
  const extensions = [
    lineNumbers(), highlightActiveLineGutter(), foldGutter(), drawSelection(), history(), indentOnInput(),
    bracketMatching(), highlightActiveLine(), highlightSelectionMatches(),
    keymap.of([
      { key: "Mod-s", preventDefault: true, run: () => { if (onSave) onSave(); return true; } },
      indentWithTab, ...defaultKeymap, ...historyKeymap, ...foldKeymap, ...searchKeymap,
    ]),
    look.of(syntaxHighlighting(dark ? oneDarkHighlight : defaultHighlightStyle, { fallback: true })),
    ro.of([EditorState.readOnly.of(readOnly), EditorView.editable.of(!readOnly)]),
    wr.of(wrap ? EditorView.lineWrapping : []),
  ];
  if (LANGS[lang]) extensions.push(LANGS[lang]());
  const view = new EditorView({ state: EditorState.create({ doc: text, extensions }), parent });
  return {
    view,
    getText: () => view.state.doc.toString(),
    setReadOnly: (on) => view.dispatch({ effects: ro.reconfigure([EditorState.readOnly.of(on), EditorView.editable.of(!on)]) }),
    setWrap: (on) => view.dispatch({ effects: wr.reconfigure(on ? EditorView.lineWrapping : []) }),
    setDark: (on) => view.dispatch({ effects: look.reconfigure(syntaxHighlighting(on ? oneDarkHighlight : defaultHighlightStyle, { fallback: true })) }),
    // The 1-based line the cursor is on.
    line: () => view.state.doc.lineAt(view.state.selection.main.head).number,
    scrollToLine(n) {
      const line = view.state.doc.line(Math.max(1, Math.min(n, view.state.doc.lines)));
      view.dispatch({ selection: { anchor: line.from }, effects: EditorView.scrollIntoView(line.from, { y: "center" }) });
    },
    append(more) {
      view.dispatch({ changes: { from: view.state.doc.length, insert: more } });
    },
    focus: () => view.focus(),
    destroy: () => view.destroy(),
  };
}
